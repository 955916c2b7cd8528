// A stand-in for logind's bus object of the sessions a test fakes in logind's records: it
// owns org.freedesktop.login1 on the bus at the address given and answers, for each session
// named, that the session is unlocked and not idle, as a desktop in use reads. Prints "ready"
// once the name is owned; runs until it is ended.
//   ct-test-logind <bus address> <session id>...
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int false_flag(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
}

int no_idle_start(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "t", static_cast<std::uint64_t>(0));
}

const sd_bus_vtable kSession[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LockedHint", "b", false_flag, 0, 0),
    SD_BUS_PROPERTY("IdleHint", "b", false_flag, 0, 0),
    SD_BUS_PROPERTY("IdleSinceHint", "t", no_idle_start, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ct-test-logind <bus address> <session id>...\n");
        return 2;
    }
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        std::fprintf(stderr, "ct-test-logind: cannot connect to %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        char* path = nullptr;
        if (sd_bus_path_encode("/org/freedesktop/login1/session", argv[i], &path) < 0 ||
            sd_bus_add_object_vtable(bus, nullptr, path, "org.freedesktop.login1.Session", kSession, nullptr) < 0) {
            std::fprintf(stderr, "ct-test-logind: cannot serve session %s\n", argv[i]);
            return 1;
        }
        std::free(path);
    }
    if (sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
        std::fprintf(stderr, "ct-test-logind: cannot own org.freedesktop.login1\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return 1;
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0)
            return 1;
    }
}
