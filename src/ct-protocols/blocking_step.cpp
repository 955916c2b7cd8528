#include "ct-protocols/blocking_step.hpp"

#include "ct-i18n/language.hpp"

namespace ct::protocols {

ct::base::Error blocking_step_cancelled() {
    return ct::base::Error::other(ct::i18n::pick_text("请求已取消", "The request was cancelled"));
}

}  // namespace ct::protocols
