# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(Boost 1.81 REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(LIBACL REQUIRED IMPORTED_TARGET libacl)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
# Only the PIN window (src/ct-pin-prompt) links GTK.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# relay-client.toml of the relay client and the helper's helper.toml (src/ct-remote/config).
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
# The gateway's HTTP/2 serving (src/ct-proxy/gateway_h2.cpp) only.
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
# The TPM key store (src/ct-platform/os/tpm_store.cpp) only: ESYS, marshalling and the TCTI loader.
pkg_check_modules(TSS2 REQUIRED IMPORTED_TARGET tss2-esys tss2-mu tss2-tctildr)

# Boost headers as SYSTEM so that -Werror applies only to project code. Asio and Beast are
# compiled once, in src/third_party, instead of in every file that includes them: their
# non-template parts otherwise cost each of a few hundred files seconds of code generation.
add_library(ct_asio INTERFACE)
target_include_directories(ct_asio SYSTEM INTERFACE ${Boost_INCLUDE_DIRS})
target_compile_definitions(ct_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(ct_asio INTERFACE Threads::Threads ct_asio_impl)
