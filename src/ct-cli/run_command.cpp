#include "ct-cli/run_command.hpp"

#include "ct-i18n/language.hpp"

namespace ct::cli {

base::Result<int> parse_run_args(const std::vector<std::string>&) {
    return base::Error::other(i18n::pick_text("run 命令尚未提供", "The run command is not available yet"));
}

}  // namespace ct::cli
