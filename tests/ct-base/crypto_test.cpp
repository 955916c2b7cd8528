/*
 * Checks AES-GCM sealing and opening, SHA-256, HKDF, Argon2id and an equality compare, first
 * against published vectors and then with altered or wrongly sized inputs. Vectors are kept as hex
 * text and turned into bytes by one helper just before each call. Sealing yields the ciphertext
 * with the tag behind it; the AES-256 open wants the two apart, the AES-128 open wants them
 * joined. The GCM refusal tests start from a vector that opens, so that a refusal can be put down
 * to the altered input. Calls that write into a caller's buffer are also held to what they leave
 * there on failure: nothing for GCM, zeros for the key derivations.
 */
#include "ct-base/crypto.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ct-base/random.hpp"

namespace ct::base::crypto {
namespace {

// The decoded result is dereferenced unchecked, so callers must pass well-formed hex with two
// digits per byte: 64 digits give a 32-byte key, 24 digits a 12-byte IV.
std::vector<std::uint8_t> hex(std::string_view h) { return *from_hex(h); }

// Rows are filled by position, so the field order here must match the tables below. The views own
// nothing; they stay valid because the rows are string literals.
struct GcmVector {
    std::string_view name, key, iv, aad, plaintext, ciphertext, tag;
};

// AES-256 vectors of the GCM specification submitted to NIST (test cases 13, 14, 16) and of
// the NIST CAVP set gcmEncryptExtIV256 (96-bit IV, no text, no AAD, count 0).
const GcmVector kVectors[] = {
    {"gcm-13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"gcm-14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"gcm-16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"cavp-256-0", "b52c505a37d78eda5dd34f20c22540ea1b58963cf8e5bf8ffa85f9f2492505b4", "516c33929df5a3284ff463d7", "",
     "", "", "bdc1ac884d332457a1d2664f168c76f0"},
};

TEST(AesGcm, MatchesPublishedVectors) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(std::string(v.name));
        auto sealed = aes256gcm_seal(hex(v.key), hex(v.iv), hex(v.aad), hex(v.plaintext));
        ASSERT_TRUE(sealed.ok());
        // The tag follows the ciphertext directly: the 60 bytes of gcm-16 seal to 60 + 16 = 76
        // bytes.
        EXPECT_EQ(to_hex(*sealed), std::string(v.ciphertext) + std::string(v.tag));

        auto opened = aes256gcm_open(hex(v.key), hex(v.iv), hex(v.aad), hex(v.ciphertext), hex(v.tag));
        ASSERT_TRUE(opened.ok());
        EXPECT_EQ(to_hex(opened->span()), v.plaintext);
    }
    // The same into buffers kept from one vector to the next (left over from a longer one).
    std::vector<std::uint8_t> sealed(100, 0xee);
    SecretBuffer opened(std::string_view("left over from before"));
    for (const auto& v : kVectors) {
        SCOPED_TRACE(std::string(v.name));
        // The 100 bytes put in beforehand exceed the longest result, 76, so the first call already
        // has to cut the buffer down. Going from gcm-16 to cavp-256-0 does it again, from 76 bytes
        // to a tag alone; an append or a missing resize would show in the compare.
        ASSERT_TRUE(aes256gcm_seal_into(hex(v.key), hex(v.iv), hex(v.aad), hex(v.plaintext), sealed).ok());
        EXPECT_EQ(to_hex(sealed), std::string(v.ciphertext) + std::string(v.tag));
        ASSERT_TRUE(aes256gcm_open_into(hex(v.key), hex(v.iv), hex(v.aad), hex(v.ciphertext), hex(v.tag), opened).ok());
        EXPECT_EQ(to_hex(opened.span()), v.plaintext);
    }
}

// AES-128 vectors of the same GCM submission (its test cases 1, 2 and 4).
const GcmVector kAes128Vectors[] = {
    {"gcm-1", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"gcm-2", "00000000000000000000000000000000", "000000000000000000000000", "", "00000000000000000000000000000000",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"gcm-4", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
     "3d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
};

TEST(Aes128Gcm, MatchesPublishedVectorsWithTheTagAtTheEnd) {
    for (const auto& v : kAes128Vectors) {
        SCOPED_TRACE(std::string(v.name));
        auto sealed = aes128gcm_seal(hex(v.key), hex(v.iv), hex(v.aad), hex(v.plaintext));
        ASSERT_TRUE(sealed.ok());
        // Checked against the published bytes before opening, because seal and open could agree on
        // a wrong layout and still return the plaintext.
        EXPECT_EQ(to_hex(*sealed), std::string(v.ciphertext) + std::string(v.tag));
        // The sealed bytes go back in unsplit, so the open has to take the last 16 as the tag
        // itself.
        auto opened = aes128gcm_open(hex(v.key), hex(v.iv), hex(v.aad), *sealed);
        ASSERT_TRUE(opened.ok());
        EXPECT_EQ(to_hex(opened->span()), v.plaintext);
    }
}

TEST(Aes128Gcm, RefusesAlterationsShortInputsAndOtherKeySizes) {
    // The one AES-128 vector here with both AAD and text, so every input has a byte to alter.
    const auto& v = kAes128Vectors[2];
    const auto key = hex(v.key), iv = hex(v.iv), aad = hex(v.aad);
    const auto sealed = hex(std::string(v.ciphertext) + std::string(v.tag));
    // Takes its bytes by value, so the originals stay intact for the next case. The index is not
    // checked and must lie inside the vector.
    auto flip = [](std::vector<std::uint8_t> b, std::size_t i) {
        b[i] ^= 1;
        return b;
    };
    struct Case {
        std::string name;
        std::vector<std::uint8_t> key, iv, aad, input;
    };
    // Each row departs from the good input in one field. With "tag cut" 75 bytes remain, so a
    // split 16 from the end gives 59 bytes of text and a tag that starts with the last ciphertext
    // byte. "under a tag" and "nothing" are shorter than a tag: 15 - 16 in unsigned arithmetic is
    // a huge length, so the size has to be looked at before the split.
    const Case cases[] = {
        {"key", flip(key, 0), iv, aad, sealed},
        {"nonce", key, flip(iv, 11), aad, sealed},
        {"aad", key, iv, flip(aad, 3), sealed},
        {"text", key, iv, aad, flip(sealed, 0)},
        {"tag", key, iv, aad, flip(sealed, sealed.size() - 1)},
        {"tag cut", key, iv, aad, std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1)},
        {"under a tag", key, iv, aad, std::vector<std::uint8_t>(15, 0)},
        {"nothing", key, iv, aad, {}},
        {"AES-256 key", hex(std::string(64, '0')), iv, aad, sealed},
        {"short nonce", key, std::vector<std::uint8_t>(iv.begin(), iv.begin() + 8), aad, sealed},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(aes128gcm_open(c.key, c.iv, c.aad, c.input).ok()) << c.name;
    // A 32-byte key is good for AES-256, but this function must not switch ciphers by key length;
    // 15 bytes is one short of its own size.
    EXPECT_FALSE(aes128gcm_seal(hex(std::string(64, '0')), iv, aad, hex(v.plaintext)).ok());
    EXPECT_FALSE(aes128gcm_seal(std::span(key).first(15), iv, aad, hex(v.plaintext)).ok());
}

TEST(AesGcm, RefusesAnyAlteration) {
    const auto& v = kVectors[2];
    const auto key = hex(v.key), iv = hex(v.iv), aad = hex(v.aad), ct = hex(v.ciphertext), tag = hex(v.tag);
    auto flip = [](std::vector<std::uint8_t> b, std::size_t i) {
        b[i] ^= 1;
        return b;
    };
    EXPECT_FALSE(aes256gcm_open(flip(key, 0), iv, aad, ct, tag).ok());
    EXPECT_FALSE(aes256gcm_open(key, flip(iv, 11), aad, ct, tag).ok());
    EXPECT_FALSE(aes256gcm_open(key, iv, flip(aad, 3), ct, tag).ok());
    // Index 59 is the last of the 60 ciphertext bytes, as 11 and 15 are the last of the IV and the
    // tag, so the checks reach the ends of the inputs.
    EXPECT_FALSE(aes256gcm_open(key, iv, aad, flip(ct, 59), tag).ok());
    EXPECT_FALSE(aes256gcm_open(key, iv, aad, ct, flip(tag, 15)).ok());
    // These 12 bytes are the start of the right tag, and a length GCM itself allows; a shortened
    // tag is refused all the same.
    EXPECT_FALSE(aes256gcm_open(key, iv, aad, ct, std::span(tag).first(12)).ok());
    EXPECT_FALSE(aes256gcm_open(std::span(key).first(16), iv, aad, ct, tag).ok());
    EXPECT_FALSE(aes256gcm_seal(key, std::span(iv).first(8), aad, ct).ok());

    // Into a kept buffer, a refusal leaves it empty: no plaintext of an earlier open, none
    // of the refused one.
    SecretBuffer opened;
    // This open has to succeed first: it fills the buffer, without which the emptiness check below
    // would hold for a buffer that was never written.
    ASSERT_TRUE(aes256gcm_open_into(key, iv, aad, ct, tag, opened).ok());
    EXPECT_FALSE(aes256gcm_open_into(key, iv, aad, flip(ct, 59), tag, opened).ok());
    EXPECT_TRUE(opened.empty());
    // Starts with three bytes so that being empty afterwards shows the refused seal cleared it.
    std::vector<std::uint8_t> sealed{1, 2, 3};
    EXPECT_FALSE(aes256gcm_seal_into(key, std::span(iv).first(8), aad, ct, sealed).ok());
    EXPECT_TRUE(sealed.empty());
}

// The compare made while decrypting answers as opening the whole text and comparing it does:
// the same refusal wherever the tag does not verify, true only for the very text, over seeded
// texts around the block size with each input altered in turn.
TEST(AesGcm, OpensToAnswersAsOpeningAndComparingTheWholeText) {
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing
    // round comes back on the next run. Adding or moving a draw changes all the data after it.
    std::mt19937 draw(20261229);
    const auto bytes = [&](std::size_t n) {
        std::vector<std::uint8_t> out(n);
        for (auto& b : out)
            b = static_cast<std::uint8_t>(draw());
        return out;
    };
    const auto flip = [](std::vector<std::uint8_t> b, std::size_t i) {
        // The modulo lets any draw serve as an index, but needs a vector that is not empty. That
        // is why the sizes start at 1 and the AAD has 1 + (0 to 39) bytes.
        b[i % b.size()] ^= 0x20;
        return b;
    };
    // Lengths on both sides of one 16-byte block and of 64 KiB, plus 200003, which leaves 3 bytes
    // after 12500 whole blocks.
    const std::size_t sizes[] = {1, 15, 16, 17, 4096, 65535, 65536, 65537, 131072, 200003};
    int compared = 0;
    for (const std::size_t size : sizes) {
        for (int round = 0; round < 3; ++round) {
            const auto key = bytes(32), iv = bytes(12), aad = bytes(1 + draw() % 40), text = bytes(size);
            const auto sealed = *aes256gcm_seal(key, iv, aad, text);
            const std::vector<std::uint8_t> ct(sealed.begin(), sealed.end() - 16), tag(sealed.end() - 16, sealed.end());
            // One draw serves all the cases of a round, so flipping ciphertext and expected text
            // hits the same bit in both. GCM encrypts by XOR with a key stream, so that altered
            // ciphertext decrypts to exactly the altered text; only the tag tells them apart, and
            // the answer must be a refusal, not true.
            const std::size_t at = draw();
            struct Case {
                std::vector<std::uint8_t> key, iv, aad, ct, tag, expected;
            };
            // One is a prefix of the text, the other the text plus a zero byte, so a compare that
            // overlooks the length would answer true.
            std::vector<std::uint8_t> shorter(text.begin(), text.end() - 1), longer = text;
            longer.push_back(0);
            const std::vector<Case> cases = {
                {key, iv, aad, ct, tag, text},
                {key, iv, aad, ct, tag, flip(text, at)},
                {key, iv, aad, ct, tag, flip(text, size - 1)},
                {key, iv, aad, ct, tag, shorter},
                {key, iv, aad, ct, tag, longer},
                {key, iv, aad, ct, tag, {}},
                {flip(key, at), iv, aad, ct, tag, text},
                {key, flip(iv, at), aad, ct, tag, text},
                {key, iv, flip(aad, at), ct, tag, text},
                {key, iv, aad, flip(ct, at), tag, text},
                {key, iv, aad, flip(ct, at), tag, flip(text, at)},
                {key, iv, aad, ct, flip(tag, at), text},
                {key, iv, aad, ct, std::vector<std::uint8_t>(tag.begin(), tag.end() - 1), text},
                {std::vector<std::uint8_t>(key.begin(), key.end() - 16), iv, aad, ct, tag, text},
                {key, std::vector<std::uint8_t>(iv.begin(), iv.end() - 4), aad, ct, tag, text},
            };
            for (const Case& c : cases) {
                SecretBuffer opened;
                const Status whole = aes256gcm_open_into(c.key, c.iv, c.aad, c.ct, c.tag, opened);
                // Two kinds of no: a failed tag is an error, while a verified text that differs
                // from the expected one is a success holding false.
                const Result<bool> streamed = aes256gcm_opens_to(c.key, c.iv, c.aad, c.ct, c.tag, c.expected);
                ASSERT_EQ(streamed.ok(), whole.ok()) << size;
                // The expected answer is worked out from the full open, so the rows above need no
                // outcome of their own.
                if (whole.ok())
                    EXPECT_EQ(*streamed, opened == SecretBuffer(std::span<const std::uint8_t>(c.expected))) << size;
                else
                    EXPECT_EQ(streamed.error().message, whole.error().message);
                ++compared;
            }
        }
    }
    // 450 comparisons; a size or row dropped from the tables fails here instead of quietly testing
    // less.
    EXPECT_EQ(compared, 10 * 3 * 15);
}

TEST(Sha256, MatchesFips180Vectors) {
    const std::string_view abc = "abc";
    EXPECT_EQ(to_hex(sha256({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()})),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Hkdf, MatchesRfc5869Vectors) {
    struct Case {
        std::string_view salt, info, okm;
    };
    // RFC 5869 appendix A, test cases 1 and 3 (no salt, no info); IKM 22 bytes of 0x0b.
    const Case cases[] = {
        {"000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"", "", "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    const auto ikm = std::vector<std::uint8_t>(22, 0x0b);
    for (const auto& c : cases) {
        // The output length is the size of the buffer passed in. 42 bytes take two 32-byte blocks,
        // the second cut to 10.
        std::vector<std::uint8_t> out(42);
        ASSERT_TRUE(hkdf_sha256(hex(c.salt), ikm, hex(c.info), out).ok());
        EXPECT_EQ(to_hex(out), c.okm);
    }
}

TEST(Hkdf, RefusesLengthsBeyondTheExpansionAndLeavesZeros) {
    // HKDF numbers its blocks with a single byte, so SHA-256 can give at most 255 * 32 = 8160
    // bytes; this asks for 8161. The 0xff filling makes the zeros afterwards proof of a write.
    std::vector<std::uint8_t> out(255 * 32 + 1, 0xff);
    EXPECT_FALSE(hkdf_sha256({}, std::vector<std::uint8_t>(32, 1), {}, out).ok());
    EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0));
}

TEST(Argon2id, MatchesReferenceVectorAndChangesWithEveryInput) {
    // The reference implementation's own Argon2id v1.3 vector: t=2, m=64 MiB, p=1.
    const std::string_view pw = "password", salt = "somesalt";
    const auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    std::vector<std::uint8_t> out(32);
    // The memory cost counts KiB: 65536 of them are the 64 MiB. Argon2 also hashes the output
    // length in, so another buffer size would give a different value, not a longer or shorter one.
    ASSERT_TRUE(argon2id(bytes(pw), bytes(salt), Argon2Cost{2, 65536, 1}, out).ok());
    EXPECT_EQ(to_hex(out), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");

    std::vector<std::uint8_t> other(32);
    // Only the last letter of the salt changes; it keeps its 8 bytes, so the call is still
    // accepted.
    ASSERT_TRUE(argon2id(bytes(pw), bytes("somesalu"), Argon2Cost{2, 65536, 1}, other).ok());
    EXPECT_NE(other, out);
}

TEST(Argon2id, FailureLeavesZeros) {
    std::vector<std::uint8_t> out(32, 0xff);
    // A salt under the function's minimum of 8 bytes.
    EXPECT_FALSE(argon2id(std::vector<std::uint8_t>(12, 1), std::vector<std::uint8_t>(4, 2), Argon2Cost{}, out).ok());
    EXPECT_EQ(out, std::vector<std::uint8_t>(32, 0));
}

TEST(ConstantTimeEqual, ComparesLengthAndContent) {
    const std::vector<std::uint8_t> a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
    EXPECT_TRUE(constant_time_equal(a, b));
    EXPECT_FALSE(constant_time_equal(a, c));
    // The shorter one is a prefix of the other, so the lengths have to count as well as the bytes.
    EXPECT_FALSE(constant_time_equal(a, d));
    EXPECT_TRUE(constant_time_equal({}, {}));
}

}  // namespace
}  // namespace ct::base::crypto
