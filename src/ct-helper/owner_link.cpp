#include "ct-helper/owner_link.hpp"

#include "ct-platform/agent_dialogs.hpp"
#include "ct-platform/agent_link.hpp"

namespace ct::helper {

namespace asio = boost::asio;

asio::awaitable<ct::base::Status> OwnerLink::authenticate(std::string reason) {
    if (!agents_)
        co_return ct::base::Error::other(platform::agent_not_running_text());
    co_return co_await platform::agent_authenticate(*agents_, owner_sid_, std::move(reason));
}

asio::awaitable<ct::base::Result<bool>> OwnerLink::confirm(std::string message, std::string ok_label) {
    if (!agents_)
        co_return ct::base::Error::other(platform::agent_not_running_text());
    co_return co_await platform::agent_confirm(*agents_, owner_sid_, std::move(message), std::move(ok_label));
}

}  // namespace ct::helper
