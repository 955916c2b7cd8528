/*
 * Verifies the detached signature of a helper program inside a staged root, and the wider check
 * that decides whether an installed binary is trusted. Each test signs the helper, through
 * sign-install.sh or the shell script below, then changes one thing and compares the resulting
 * message. The outcome depends on files that the tests share through the staged root: the program,
 * its .sig file and the signing roots, along with their owners and modes. A step that breaks one
 * of them must be undone, or the helper signed again, before the next check means anything.
 */
#include "ct-platform/signer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ct-base/paths.hpp"
#include "ct-platform/trust.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::platform {
namespace {
namespace fs = std::filesystem;

const std::string kSignInstallSigner = std::string(CT_SOURCE_DIR) + "/scripts/sign-install.sh";

// Signs the helper with a CA and leaf made here, for the cases sign-install.sh never makes.
// $1 root, $2 leaf extensions, $3 digest, $4 "self" to sign with a self-signed leaf.
constexpr const char* kManualSigning = R"sh(
set -e
w=$(mktemp -d); trap 'rm -rf "$w"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc -keyout "$w/ca.key" \
  -out "$w/ca.pem" -days 30 -subj "/CN=Other CA" -addext basicConstraints=critical,CA:TRUE 2>/dev/null
if [ "$4" = self ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc -keyout "$w/leaf.key" \
    -out "$w/leaf.pem" -days 30 -subj "/CN=Corsanth Test Build" -addext extendedKeyUsage=codeSigning 2>/dev/null
else
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc -keyout "$w/leaf.key" \
    -out "$w/leaf.csr" -subj "/CN=Corsanth Test Build" 2>/dev/null
  printf '%s\n' "$2" > "$w/ext"
  openssl x509 -req -in "$w/leaf.csr" -CA "$w/ca.pem" -CAkey "$w/ca.key" -CAcreateserial -days 30 \
    -extfile "$w/ext" -out "$w/leaf.pem" 2>/dev/null
fi
p="$1/opt/corsanth/bin/ct-helper"
openssl cms -sign -binary -in "$p" -signer "$w/leaf.pem" -inkey "$w/leaf.key" -outform DER \
  -out "$p.sig" -md "$3" -nosmimecap
cp "$w/ca.pem" "$1/opt/corsanth/share/signing-roots.pem"
chmod 0644 "$p.sig" "$1/opt/corsanth/share/signing-roots.pem"
)sh";

// Gives each test a staged root of its own, with an unsigned copy of /bin/true as the helper.
// root_ is optional so that nothing is staged until SetUp has found that staging can work here; a
// skip in SetUp also keeps the test body from running.
class Signer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = ct::test::staging_unavailable_reason())
            GTEST_SKIP() << *reason;
        if (::access("/usr/bin/openssl", X_OK) != 0)
            GTEST_SKIP() << "the openssl command is not installed";
        root_.emplace();
        root_->use_as_corsanth_root();
        root_->install_file("/bin/true", helper(), 0755);
    }
    fs::path helper() const { return root_->helper(); }
    // Appends to the whole file name, as the signing script does with "$p.sig".
    fs::path sig() const { return fs::path(helper().string() + ".sig"); }
    const ct::test::StagedRoot& root() const { return *root_; }

    // An empty cn leaves the option out, and the script then signs under its own default name. A
    // failed ASSERT returns from this helper only, so the calling test carries on and may report
    // further failures.
    void sign(const std::string& cn = "") const {
        std::vector<std::string> argv = {"/bin/bash", kSignInstallSigner, root().path().string()};
        if (!cn.empty())
            argv.insert(argv.end(), {"--cn", cn});
        const auto run = ct::test::run_program(argv);
        ASSERT_EQ(run.exit_code(), 0) << run.err;
    }
    // Replaces both the signature and the signing roots with new ones, so calls don't build on
    // each other. With bash -c the argument after the script becomes $0, hence the extra "sign"
    // that makes the root path $1. In "self" mode the extensions argument isn't used, because the
    // script gives that leaf its code signing usage itself.
    void sign_manually(const std::string& extensions, const std::string& digest, const std::string& mode = "") const {
        const auto run = ct::test::run_program(
            {"/bin/bash", "-c", kManualSigning, "sign", root().path().string(), extensions, digest, mode});
        ASSERT_EQ(run.exit_code(), 0) << run.err;
    }
    // Turns the result into text, so that one comparison covers success and the exact failure, and
    // a mismatch prints the message. The default publisher is the name that both ways of signing
    // use when no other is given.
    std::string verify(std::string_view publisher = "Corsanth Test Build") const {
        const auto s = verify_authenticode_signer(helper(), publisher);
        return s ? "ok" : s.error().message;
    }

  private:
    std::optional<ct::test::StagedRoot> root_;
};

TEST_F(Signer, SignedBySignInstallPasses) {
    sign();
    EXPECT_EQ(expected_publisher_name(), "Corsanth Test Build");  // test-hook builds
    EXPECT_EQ(verify(expected_publisher_name()), "ok");
    struct stat st {};
    ASSERT_EQ(::stat(ct::base::paths::signing_roots().c_str(), &st), 0);
    // The mask takes in the set-id and sticky bits, so the mode must be plain 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(check_installed_binary_trusted(helper()));
}

// A difference in case or one trailing space is enough to be refused. The message repeats the name
// unchanged, which is why a space stands before the comma in the second case.
TEST_F(Signer, SignerNameIsComparedByteForByte) {
    sign("corsanth code signing");
    EXPECT_EQ(verify("Corsanth Code Signing"), "signed by corsanth code signing, expected Corsanth Code Signing");
    sign("Corsanth Code Signing ");
    EXPECT_EQ(verify("Corsanth Code Signing"), "signed by Corsanth Code Signing , expected Corsanth Code Signing");
    sign("Corsanth Code Signing");
    EXPECT_EQ(verify("Corsanth Code Signing"), "ok");
    EXPECT_FALSE(check_installed_binary_trusted(helper()));  // not the publisher this build expects
}

TEST_F(Signer, FailuresCarryTheirStatus) {
    EXPECT_EQ(verify(), "signature check failed (0x800b0100)");

    sign();
    EXPECT_EQ(verify(), "ok");
    // A success is remembered for that version of the program only.
    {
        // The inner block closes the stream, so the added bytes are in the file before the next
        // check. The signature file stays as it was; only the program no longer matches it.
        std::ofstream(helper(), std::ios::app) << "tampered";
    }
    EXPECT_EQ(verify(), "signature check failed (0x80096010)");
}

TEST_F(Signer, UntrustedSignatureFiles) {
    sign();
    // The content is still the valid signature. Changing the owner alone makes it count for
    // nothing.
    ASSERT_EQ(::chown(sig().c_str(), 65534, 65534), 0);
    EXPECT_EQ(verify(), "signature check failed (0x800b0004)");

    root().write_file(sig(), "not a signature", 0644);
    EXPECT_EQ(verify(), "signature check failed (0x800b0004)");

    sign();
    const fs::path real = root().path() / "real.sig";
    fs::rename(sig(), real);
    // The link leads to a good signature, so the refusal comes from the link itself and not from
    // what it points to.
    fs::create_symlink(real, sig());
    EXPECT_EQ(verify(), "signature check failed (0x800b0004)");
}

TEST_F(Signer, OnlyTheInstalledRootsAreTrusted) {
    sign();
    const fs::path roots = ct::base::paths::signing_roots();
    const fs::path saved = root().path() / "saved-roots.pem";
    fs::copy_file(roots, saved);

    // Roots of another throw-away CA.
    {
        // This second root is only a place to make another CA. It isn't put into use, and just its
        // roots file is copied over the one that verification reads.
        ct::test::StagedRoot other;
        other.install_file("/bin/true", other.helper(), 0755);
        const auto run = ct::test::run_program({"/bin/bash", kSignInstallSigner, other.path().string()});
        ASSERT_EQ(run.exit_code(), 0) << run.err;
        fs::copy_file(other.path() / "opt/corsanth/share/signing-roots.pem", roots, fs::copy_options::overwrite_existing);
    }
    EXPECT_EQ(verify(), "signature check failed (0x800b0109)");

    // The right roots, but a file or folder that others could replace.
    fs::copy_file(saved, roots, fs::copy_options::overwrite_existing);
    // Shows that the restored roots work again, so the failures below come from the modes alone.
    // Each mode is put back before the next one is tried, to keep one cause per check.
    EXPECT_EQ(verify(), "ok");
    ::chmod(roots.c_str(), 0664);
    EXPECT_EQ(verify(), "signature check failed (0x800b0109)");
    ::chmod(roots.c_str(), 0644);
    ::chmod(roots.parent_path().c_str(), 0777);
    EXPECT_EQ(verify(), "signature check failed (0x800b0109)");
    ::chmod(roots.parent_path().c_str(), 0755);
    // Missing roots give the same status as roots that don't match: without a usable file, no CA
    // is trusted.
    fs::remove(roots);
    EXPECT_EQ(verify(), "signature check failed (0x800b0109)");
}

// Each case differs from the passing first one in a single respect. A leaf with no extended key
// usage is refused just like one for another purpose, so the usage has to be stated. A sha1 digest
// fails even under a proper certificate.
TEST_F(Signer, CertificateAndDigestRequirements) {
    sign_manually("extendedKeyUsage=codeSigning", "sha256");
    EXPECT_EQ(verify(), "ok");
    sign_manually("extendedKeyUsage=serverAuth", "sha256");
    EXPECT_EQ(verify(), "signature check failed (0x800b0110)");
    sign_manually("basicConstraints=CA:FALSE", "sha256");  // no extended key usage at all
    EXPECT_EQ(verify(), "signature check failed (0x800b0110)");
    sign_manually("extendedKeyUsage=codeSigning", "sha1");
    EXPECT_EQ(verify(), "signature check failed (0x800b0004)");
    // The roots file holds a separate CA that had no part in making this leaf. Its name and usage
    // are right, but no chain leads to the roots.
    sign_manually("extendedKeyUsage=codeSigning", "sha256", "self");  // leaf not issued by the roots
    EXPECT_EQ(verify(), "signature check failed (0x800b0109)");
}

// The helper stays unsigned throughout, so the first check is the baseline and the marker is what
// turns the second one into a pass.
TEST_F(Signer, MarkerWaivesOnlyTheSignature) {
    EXPECT_FALSE(check_installed_binary_trusted(helper()));
    root().make_marker();
    EXPECT_TRUE(check_installed_binary_trusted(helper()));
    // The chain is never waived.
    ::chmod(root().bin().c_str(), 0775);
    // The marker is still in place; a group-writable bin folder outweighs it.
    EXPECT_FALSE(check_installed_binary_trusted(helper()));
    ::chmod(root().bin().c_str(), 0755);
    // A marker that an unprivileged user owns does not count.
    ASSERT_EQ(::chown(root().marker().c_str(), 65534, 65534), 0);
    // The folder mode is back to 0755 by now, so the owner of the marker is what decides.
    EXPECT_FALSE(check_installed_binary_trusted(helper()));
}

}  // namespace
}  // namespace ct::platform
