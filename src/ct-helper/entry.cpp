#include "ct-helper/entry.hpp"

#include <string_view>

#include "ct-helper/fatal.hpp"
#include "ct-helper/os/process_setup.hpp"
#include "ct-helper/service_host.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/os/process_setup.hpp"

namespace ct::helper {

Mode mode_from_arguments(int argc, const char* const* argv) {
    if (argc < 2 || argv[1] == nullptr)
        return Mode::usage;
    const std::string_view first = argv[1];
    if (first == "--service")
        return Mode::service;
    if (first == "--console")
        return Mode::console;
    return Mode::usage;
}

std::string usage_text() {
    return i18n::pick_text("ct-helper 由 Corsanth helper 服务（corsanth-helper）以 --service 运行，调试可用 --console",
                           "ct-helper runs as the Corsanth helper service (corsanth-helper) with --service; use "
                           "--console for debugging");
}

int program_main(int argc, char** argv) {
    // Before any thread exists: every socket and file the helper creates starts private.
    os::set_private_umask();
    os::limit_heap_arenas();
    platform::os::keep_secrets_out_of_core_dumps();
    platform::os::ignore_broken_pipes();

    const Mode mode = mode_from_arguments(argc, argv);
    if (mode == Mode::usage)
        fatal_exit(usage_text());
    // libcurl is not set up here: it is loaded with its TLS library on the first outgoing
    // HTTPS request, so a helper that never makes one does not hold its pages.

#if CT_TEST_HOOKS
    // The usage line above has no effect on anything, so a test build still shows it; any
    // mode that would run the helper is refused outside a staged root.
    if (auto staged = platform::os::check_staged_root(); !staged)
        fatal_exit(staged.error().message);
#endif

    return mode == Mode::service ? run_service_mode() : run_console_mode();
}

}  // namespace ct::helper
