// The record of who holds the write lock is what lets the next writer take over from a dead
// one at once: it must be readable whole at every moment, including while it is replaced.
#include "ct-vault/os/lock_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.hpp"

namespace ct::vault::os {
namespace {

TEST(LockHolderRecord, AReaderNeverFindsItHalfWrittenWhileItIsReplaced) {
    testing::TempDir tmp;
    auto queue = open_lock_queue(tmp / ".lock-queue");
    ASSERT_TRUE(queue.ok()) << queue.error().message;
    const LockHolder before{4242, 77, {}, {}};
    LockHolder after = before;
    after.folder.device = 9;
    after.folder.inode = 1234;
    after.folder.changed = timespec{1700000000, 5};
    write_lock_holder(queue->get(), before);

    // One process rewrites the record over and over, as holders do before and after making
    // the lock folder; another reads it the whole time.
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        for (int i = 0; i < 20000; ++i)
            write_lock_holder(queue->get(), i % 2 == 0 ? after : before);
        ::_exit(0);
    }
    int reads = 0;
    int unreadable = 0;
    int status = 0;
    for (;;) {
        const bool writer_done = ::waitpid(writer, &status, WNOHANG) == writer;
        const auto read = read_lock_holder(queue->get());
        ++reads;
        if (!read)
            ++unreadable;
        else
            EXPECT_EQ(read->pid, 4242u);
        if (writer_done)
            break;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(unreadable, 0) << "of " << reads << " reads";
    const auto last = read_lock_holder(queue->get());
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->names_folder());  // the last of the 20000 writes was `before`
}

}  // namespace
}  // namespace ct::vault::os
