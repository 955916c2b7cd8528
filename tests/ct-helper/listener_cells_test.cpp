#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "ct-helper/connection_limits.hpp"
#include "ct-helper/os/socket_fd.hpp"
#include "ct-helper/session_registry.hpp"

namespace ct::helper {
namespace {

// Returns {session end, peer end}.
std::pair<base::UniqueFd, base::UniqueFd> socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

bool at_end_of_file(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(SessionRegistry, ReplacingOrRemovingAnEntryClosesItsDescriptor) {
    SessionRegistry registry;
    auto [old_session, old_peer] = socket_pair();
    auto [new_session, new_peer] = socket_pair();
    registry.insert(7, base::UniqueFd(old_session.release()));
    registry.insert(7, base::UniqueFd(new_session.release()));
    EXPECT_TRUE(at_end_of_file(old_peer.get()));
    EXPECT_FALSE(at_end_of_file(new_peer.get()));
    EXPECT_EQ(registry.size(), 1u);

    registry.remove(7);
    registry.remove(7);
    EXPECT_TRUE(at_end_of_file(new_peer.get()));
    EXPECT_EQ(registry.size(), 0u);
}

// The sweep must wake a session's own pending read, which closing the duplicate alone
// would not do while the session still holds its descriptor.
TEST(SessionRegistry, DisconnectAllEndsTheSessionsOwnReads) {
    SessionRegistry registry;
    auto [session, peer] = socket_pair();
    registry.insert(1, *os::duplicate_fd(session.get()));
    EXPECT_FALSE(at_end_of_file(session.get()));

    registry.disconnect_all();
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_TRUE(at_end_of_file(session.get()));
    EXPECT_TRUE(at_end_of_file(peer.get()));
}

}  // namespace
}  // namespace ct::helper
