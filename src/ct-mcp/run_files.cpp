#include "ct-mcp/run_files.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace ct::mcp {

namespace {

struct WrittenFile {
    ct::base::UniqueFd folder;
    std::string name;
    ct::platform::os::FileIdentity identity;
};

struct Registry {
    std::atomic<bool> allowed{false};
    std::mutex mutex;
    std::vector<WrittenFile> files;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

void cleanup_stale_run_files() {}

void allow_private_run_files() { registry().allowed.store(true); }

bool private_run_files_allowed() { return registry().allowed.load(); }

void remove_private_run_files() {
    Registry& r = registry();
    r.allowed.store(false);
    std::vector<WrittenFile> files;
    {
        std::lock_guard lock(r.mutex);
        files.swap(r.files);
    }
    for (const WrittenFile& file : files)
        ct::platform::os::unlink_if_same_file(file.folder.get(), file.name, file.identity);
}

void register_private_run_file(ct::base::UniqueFd folder, std::string name, ct::platform::os::FileIdentity identity) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.files.push_back(WrittenFile{std::move(folder), std::move(name), identity});
}

}  // namespace ct::mcp
