// HPKE base mode, DHKEM(P-256, HKDF-SHA256), HKDF-SHA256, AES-128-GCM, against RFC 9180
// appendix A.3.1, and the P-256 private scalar it runs on.
#include "ct-base/hpke.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "ct-base/protocol_error.hpp"
#include "ct-base/random.hpp"

namespace ct::base::crypto::hpke_test {
namespace {

// A malformed literal marks the test as failed but the helper still returns, handing back an empty
// vector. ASSERT_TRUE would not compile here, because it leaves the function without a value.
std::vector<std::uint8_t> hex(std::string_view h) {
    auto bytes = from_hex(h);
    EXPECT_TRUE(bytes) << h;
    return bytes.value_or(std::vector<std::uint8_t>{});
}

std::string hex_of(std::span<const std::uint8_t> bytes) { return to_hex(bytes); }

// The span borrows the text's storage and copies nothing. A std::string passed in must therefore
// outlive the use of the span, as aad does in the sequence loop below.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An error that carries no code becomes "(none)", so a comparison with an expected code fails with
// readable output instead of reading an empty optional.
std::string code_of(const Error& error) { return error.code.value_or("(none)"); }

// RFC 9180 A.3.1: DHKEM(P-256, HKDF-SHA256), HKDF-SHA256, AES-128-GCM, mode base.
struct Rfc9180P256 {
    static constexpr std::string_view skEm = "4995788ef4b9d6132b249ce59a77281493eb39af373d236a1fe415cb0c2d7beb";
    static constexpr std::string_view skRm = "f3ce7fdae57e1a310d87f1ebbde6f328be0a99cdbcadf4d6589cf29de4b8ffd2";
    // An uncompressed point: the leading 04, then 32 bytes of x and 32 of y, 65 bytes or 130 hex
    // digits.
    static constexpr std::string_view pkEm =
        "04a92719c6195d5085104f469a8b9814d5838ff72b60501e2c4466e5e67b325ac98536d7b61a1af4b78e5b7f951c0900be863c403ce65c9"
        "bfcb9382657222d18c4";
    static constexpr std::string_view pkRm =
        "04fe8c19ce0905191ebc298a9245792531f26f0cece2460639e8bc39cb7f706a826a779b4cf969b8a0e539c7f62fb3d30ad6aa8f80e30f1"
        "d128aafd68a2ce72ea0";
    static constexpr std::string_view info = "4f6465206f6e2061204772656369616e2055726e";
    static constexpr std::string_view shared_secret = "c0d4c6b69f584fcc50373fdff939af8c9e2f1525aa4f0e4fb22f4098a510591a";
    // 65 bytes: the mode byte 00 of base mode followed by two 32-byte hashes, the second of which
    // depends on info.
    static constexpr std::string_view key_schedule_context =
        "00b88d4e6d91759e65e87c470e8b9141113e9ad5f0c8ceefc1e088c82e6980500798e486f9c9c09c9b5c753ac72d6005de254c607d1b534e"
        "d11d493ae1c1d9ac85";
    static constexpr std::string_view secret = "2eb999015555ea1a3671f31c4afe8880590ad6cd8ca9a2806a520a96c42473a7";
    static constexpr std::string_view key = "868c066ef58aae6dc589b6cfdd18f97e";
    static constexpr std::string_view base_nonce = "4e0bc5018beba4bf004cca59";
    static constexpr std::string_view plaintext = "Beauty is truth, truth beauty";
};

// The encryptions of the appendix, by sequence number (aad "Count-<sequence>").
struct Encryption {
    std::uint64_t sequence;
    std::string_view ciphertext;
};
// The plaintext has 29 bytes, so each ciphertext is 29 + 16 = 45 bytes, the tag last. The step
// from 255 to 256 matters most: there the sequence first reaches into a second byte of the nonce.
const Encryption kEncryptions[] = {
    {0, "5ad590bb8baa577f8619db35a36311226a896e7342a6d836d8b7bcd2f20b6c7f9076ac232e3ab2523f39513434"},
    {1, "fa6f037b47fc21826b610172ca9637e82d6e5801eb31cbd3748271affd4ecb06646e0329cbdf3c3cd655b28e82"},
    {2, "895cabfac50ce6c6eb02ffe6c048bf53b7f7be9a91fc559402cbc5b8dcaeb52b2ccc93e466c28fb55fed7a7fec"},
    {4, "8787491ee8df99bc99a246c4b3216d3d57ab5076e18fa27133f520703bc70ec999dd36ce042e44f0c3169a6a8f"},
    {255, "2ad71c85bf3f45c6eca301426289854b31448bcf8a8ccb1deef3ebd87f60848aa53c538c30a4dac71d619ee2cd"},
    {256, "10f179686aa2caec1758c8e554513f16472bd0a11e2a907dde0b212cbe87d74f367f8ffe5e41cd3e9962a6afb2"},
};

// The scalar goes through the same checked import as a real key, so an out-of-range or wrongly
// sized literal fails the test here and not later as a puzzling mismatch.
P256SecretKey secret_key(std::string_view scalar_hex) {
    auto key = P256SecretKey::from_scalar(hex(scalar_hex));
    EXPECT_TRUE(key);
    return std::move(*key);
}

P256PublicKey public_key(std::string_view point_hex) {
    auto key = parse_p256_point(hex(point_hex));
    EXPECT_TRUE(key);
    return std::move(*key);
}

TEST(Hpke, MatchesTheRfc9180P256Vector) {
    using V = Rfc9180P256;
    const P256SecretKey ephemeral = secret_key(V::skEm);
    const P256SecretKey recipient_scalar = secret_key(V::skRm);
    const P256PublicKey recipient = public_key(V::pkRm);
    // Compared before the key exchange, so a fault in importing the scalar or multiplying the base
    // point shows up here and not as a wrong shared secret further down.
    EXPECT_EQ(hex_of(recipient_scalar.public_point().value()), V::pkRm);

    // Sender: Encap with the injected ephemeral key.
    auto encap = hpke_encap(ephemeral, recipient);
    // ASSERT and not EXPECT: the lines below dereference the result, which holds no value after a
    // failure.
    ASSERT_TRUE(encap) << encap.error().message;
    EXPECT_EQ(hex_of(encap->enc), V::pkEm);
    EXPECT_EQ(hex_of(encap->shared_secret.span()), V::shared_secret);

    // Recipient: Decap with its scalar behind the callback, which sees only the point.
    int agreements = 0;
    // The count is captured by reference and compared after the call, which catches both a decap
    // that skips the callback and one that agrees twice.
    const HpkeAgree agree = [&](const P256PublicKey& enc) {
        ++agreements;
        EXPECT_EQ(hex_of(enc.point()), V::pkEm);
        return recipient_scalar.agree(enc);
    };
    auto decap = hpke_decap(public_key(V::pkEm), recipient, agree);
    ASSERT_TRUE(decap) << decap.error().message;
    EXPECT_EQ(agreements, 1);
    // Encap combined skEm with pkRm, decap combined skRm with pkEm. Both must end at the same
    // published secret.
    EXPECT_EQ(hex_of(decap->span()), V::shared_secret);

    // Key schedule.
    const auto info = hex(V::info);
    EXPECT_EQ(hex_of(hpke_key_schedule_context(info)), V::key_schedule_context);
    // The shared secret is the salt and the input key material is empty, since base mode has no
    // pre-shared key. Swapping the two arguments would give a different extract.
    EXPECT_EQ(hex_of(hpke_labeled_extract(kHpkeSuiteId, encap->shared_secret.span(), "secret", {}).span()), V::secret);
    HpkeContext sender = hpke_key_schedule(encap->shared_secret.span(), info);
    EXPECT_EQ(hex_of(sender.key.span()), V::key);
    EXPECT_EQ(hex_of(sender.base_nonce.span()), V::base_nonce);
    EXPECT_EQ(sender.sequence, 0u);

    // Sequence 0 seals to the published ciphertext, and the recipient's context opens it.
    auto sealed = hpke_context_seal(sender, bytes_of("Count-0"), bytes_of(V::plaintext));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex_of(*sealed), kEncryptions[0].ciphertext);
    EXPECT_EQ(sender.sequence, 1u);
    // Built from the decapsulated secret and not from the sender's, so the open below also shows
    // that the recipient's own path leads to the same key and nonce.
    HpkeContext receiver = hpke_key_schedule(decap->span(), info);
    auto opened = hpke_context_open(receiver, bytes_of("Count-0"), *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), V::plaintext);
    EXPECT_EQ(receiver.sequence, 1u);
}

// The nonce is base_nonce XOR the sequence, aligned to the right. With base_nonce ending in
// 4cca59, sequence 1 gives 4cca58, 255 gives 4ccaa6 and 256 gives 4ccb59. A little-endian counter
// would still agree at 0 and go wrong from 1 on.
TEST(Hpke, NonceTakesTheSequenceBigEndianInItsLastBytes) {
    using V = Rfc9180P256;
    for (const auto& e : kEncryptions) {
        HpkeContext context = hpke_key_schedule(hex(V::shared_secret), hex(V::info));
        // Setting the counter directly reaches the listed sequence without sealing the messages
        // before it; the key and base nonce do not depend on it.
        context.sequence = e.sequence;
        const std::string aad = "Count-" + std::to_string(e.sequence);
        auto sealed = hpke_context_seal(context, bytes_of(aad), bytes_of(V::plaintext));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(hex_of(*sealed), e.ciphertext) << e.sequence;
        EXPECT_EQ(context.sequence, e.sequence + 1);

        HpkeContext reader = hpke_key_schedule(hex(V::shared_secret), hex(V::info));
        reader.sequence = e.sequence;
        // Opens the published ciphertext, not the one just sealed, so a mistake shared by seal and
        // open cannot cancel itself out.
        auto opened = hpke_context_open(reader, bytes_of(aad), hex(e.ciphertext));
        ASSERT_TRUE(opened) << e.sequence;
        EXPECT_EQ(opened->view(), V::plaintext);
    }
}

TEST(Hpke, ContextRefusalsCarryTheirCodes) {
    using V = Rfc9180P256;
    const auto ct0 = hex(kEncryptions[0].ciphertext);
    // Derives a new context per use, because a successful seal moves the sequence and one case
    // below damages the key.
    const auto fresh = [] { return hpke_key_schedule(hex(V::shared_secret), hex(V::info)); };

    // An exhausted sequence number seals and opens nothing, and stays where it is.
    HpkeContext exhausted = fresh();
    // The highest value is given up as a stop mark. Stepping past it would wrap to 0 and reuse the
    // nonce of the first message under the same key, which breaks AES-GCM.
    exhausted.sequence = std::numeric_limits<std::uint64_t>::max();
    auto refused = hpke_context_seal(exhausted, bytes_of("Count-0"), bytes_of(V::plaintext));
    ASSERT_FALSE(refused);
    EXPECT_EQ(code_of(refused.error()), "payload_too_large");
    auto refused_open = hpke_context_open(exhausted, bytes_of("Count-0"), ct0);
    ASSERT_FALSE(refused_open);
    EXPECT_EQ(code_of(refused_open.error()), "payload_too_large");
    EXPECT_EQ(exhausted.sequence, std::numeric_limits<std::uint64_t>::max());
    // One below the end still works.
    HpkeContext last = fresh();
    // Sequence 2^64 - 2 is the last one that may be used: stepping on from it lands on the refused
    // value without wrapping.
    last.sequence = std::numeric_limits<std::uint64_t>::max() - 1;
    EXPECT_TRUE(hpke_context_seal(last, {}, bytes_of("x")));

    // A changed byte anywhere, a changed AAD, a wrong sequence or a short input: one code,
    // no plaintext, and the sequence does not move.
    struct Case {
        std::string name;
        std::vector<std::uint8_t> ciphertext;
        std::string aad;
        std::uint64_t sequence;
    };
    std::vector<Case> cases;
    // For the 45-byte ciphertext these are offsets 0 and 28, the first and last byte of the
    // encrypted text, and 29 and 44, the first and last byte of the tag.
    for (std::size_t at : {std::size_t{0}, std::size_t{28}, ct0.size() - 16, ct0.size() - 1}) {
        auto flipped = ct0;
        flipped[at] ^= 0x01;
        cases.push_back({"byte " + std::to_string(at), flipped, "Count-0", 0});
    }
    cases.push_back({"other aad", ct0, "Count-1", 0});
    cases.push_back({"other sequence", ct0, "Count-0", 1});
    // Fifteen bytes are one short of a tag. The length has to be checked before 16 is subtracted,
    // since 15 - 16 wraps to a huge value in an unsigned size.
    cases.push_back({"tag only, cut", std::vector<std::uint8_t>(ct0.end() - 15, ct0.end()), "Count-0", 0});
    cases.push_back({"empty", {}, "Count-0", 0});
    for (const auto& c : cases) {
        HpkeContext context = fresh();
        context.sequence = c.sequence;
        auto opened = hpke_context_open(context, bytes_of(c.aad), c.ciphertext);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(code_of(opened.error()), "decryption_failed") << c.name;
        // A refused message must not use up a sequence number. If it did, one damaged message
        // would shift the nonce, and the genuine message with that number could no longer be
        // opened.
        EXPECT_EQ(context.sequence, c.sequence) << c.name;
    }

    // A key the cipher refuses.
    HpkeContext short_key = fresh();
    // AES-128 takes exactly 16 key bytes. At 15 the call has to report an error and not read past
    // the end or pad the key.
    short_key.key.resize(15);
    auto bad_key = hpke_context_seal(short_key, {}, bytes_of("x"));
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(code_of(bad_key.error()), "invalid_key");

    // An empty plaintext seals to the tag alone and opens back to nothing.
    HpkeContext empty = fresh();
    auto tag_only = hpke_context_seal(empty, bytes_of("a"), {});
    ASSERT_TRUE(tag_only);
    EXPECT_EQ(tag_only->size(), 16u);
    HpkeContext empty_reader = fresh();
    auto nothing = hpke_context_open(empty_reader, bytes_of("a"), *tag_only);
    // Success is asserted apart from emptiness, because an empty plaintext is a valid result and
    // must not be taken for a failed open.
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
}

// Neither callback looks at the point it is given, so no private scalar is needed: the test is
// about what decap does with the callback's answer.
TEST(Hpke, DecapPassesTheAgreementsCodeAndChecksItsLength) {
    using V = Rfc9180P256;
    const P256PublicKey enc = public_key(V::pkEm);
    const P256PublicKey recipient = public_key(V::pkRm);
    // The callback's own code has to come through unchanged, so that a caller can tell a key that
    // cannot be reached from a bad input.
    auto failing = hpke_decap(enc, recipient, [](const P256PublicKey&) -> Result<SecretBuffer> {
        return protocol_error(RemoteProtocolError::key_unavailable);
    });
    ASSERT_FALSE(failing);
    EXPECT_EQ(code_of(failing.error()), "key_unavailable");
    // A P-256 agreement is a 32-byte x-coordinate. A 31-byte answer, for instance one with a
    // leading zero dropped, would derive a different secret, so it is refused before the
    // derivation.
    auto short_dh = hpke_decap(enc, recipient, [](const P256PublicKey&) -> Result<SecretBuffer> {
        return SecretBuffer(31);
    });
    ASSERT_FALSE(short_dh);
    EXPECT_EQ(code_of(short_dh.error()), "invalid_key");
}

TEST(Hpke, LabeledExpandCoversSeveralBlocks) {
    // Two blocks: T(1) || T(2) cut to 40 bytes, with the length written first in the label.
    const auto prk = hex(Rfc9180P256::secret);
    // 40 bytes need two SHA-256 blocks: 32 from the first and 8 from the second.
    const SecretBuffer long_out = hpke_labeled_expand(kHpkeSuiteId, prk, "key", bytes_of("ctx"), 40);
    const SecretBuffer first = hpke_labeled_expand(kHpkeSuiteId, prk, "key", bytes_of("ctx"), 32);
    // The sizes are asserted first because std::equal below reads 32 bytes of long_out without
    // checking its end.
    ASSERT_EQ(long_out.size(), 40u);
    ASSERT_EQ(first.size(), 32u);
    // The length is part of the labeled info, so a longer output is not an extension.
    EXPECT_FALSE(std::equal(first.span().begin(), first.span().end(), long_out.span().begin()));
    EXPECT_TRUE(hpke_labeled_expand(kHpkeSuiteId, prk, "key", {}, 0).empty());
    // HKDF numbers its blocks with a single byte, so 255 blocks of 32 bytes, 8160 in total, is the
    // limit. At 8161 the result is empty, the same as for a requested length of 0, so a caller has
    // to compare sizes to notice the refusal.
    EXPECT_TRUE(hpke_labeled_expand(kHpkeSuiteId, prk, "key", {}, 255 * 32 + 1).empty());
    EXPECT_EQ(hpke_labeled_expand(kHpkeSuiteId, prk, "key", {}, 255 * 32).size(), 255u * 32);
}

TEST(P256SecretKey, AcceptsOnlyScalarsFromOneToBelowTheOrder) {
    // The group order n. Valid scalars run from 1 to n - 1, and the next constant is n - 1: its
    // last byte is 50 where this one ends in 51.
    const std::string order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
    const std::string below = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
    struct Case {
        std::string scalar;
        bool accepted;
    };
    // Length and value are tested separately. The 31-byte scalar is far below the order as a
    // number, so it can be refused for its length alone.
    const Case cases[] = {
        {std::string(64, '0'), false},
        {std::string(63, '0') + "1", true},
        {below, true},
        {order, false},
        {std::string(64, 'f'), false},
        {std::string(62, '0') + "01", true},
        {std::string(62, '1'), false},  // 31 bytes
        {std::string(66, '1'), false},  // 33 bytes
    };
    for (const auto& c : cases) {
        auto key = P256SecretKey::from_scalar(hex(c.scalar));
        EXPECT_EQ(key.ok(), c.accepted) << c.scalar;
        if (!key) {
            EXPECT_EQ(code_of(key.error()), "invalid_key") << c.scalar;
        }
    }
    // 1 x G is the generator.
    EXPECT_EQ(hex_of(secret_key(std::string(63, '0') + "1").public_point().value()),
              "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b"
              "315ececbb6406837bf51f5");
}

TEST(P256SecretKey, AgreesSignsAndRefusesOnceWiped) {
    auto a = generate_p256_secret_key();
    auto b = generate_p256_secret_key();
    ASSERT_TRUE(a && b);
    // Two generated keys coincide with negligible probability, so equal scalars here mean the
    // random source is stuck.
    EXPECT_NE(hex_of(a->scalar()), hex_of(b->scalar()));
    const P256PublicKey a_pub = parse_p256_point(a->public_point().value()).value();
    const P256PublicKey b_pub = parse_p256_point(b->public_point().value()).value();

    // Both sides reach the same x-coordinate.
    auto ab = a->agree(b_pub);
    auto ba = b->agree(a_pub);
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(ab->size(), 32u);
    EXPECT_EQ(hex_of(ab->span()), hex_of(ba->span()));

    // ES256 that the one verifier accepts under the key's point; a fresh nonce each time.
    const std::string message = "signed bytes";
    auto sig = a->sign(bytes_of(message));
    auto again = a->sign(bytes_of(message));
    ASSERT_TRUE(sig && again);
    EXPECT_EQ(es256_verify(a_pub, bytes_of(message), *sig), Es256Check::valid);
    EXPECT_EQ(es256_verify(b_pub, bytes_of(message), *sig), Es256Check::invalid_signature);
    // ECDSA mixes a per-signature nonce into the result. Using one nonce for two different
    // messages would let the private scalar be computed from the signatures.
    EXPECT_NE(hex_of(*sig), hex_of(*again));

    // A wiped key is 32 zero bytes where it lay and refuses everything.
    const std::uint8_t* where = a->scalar().data();
    a->wipe();
    ASSERT_EQ(a->scalar().size(), 32u);
    EXPECT_EQ(a->scalar().data(), where);
    EXPECT_TRUE(std::all_of(a->scalar().begin(), a->scalar().end(), [](std::uint8_t v) { return v == 0; }));
    // The braced list holds its own Error objects, so the loop does not refer into the temporary
    // results they were taken from.
    for (const auto& error : {a->public_point().error(), a->agree(b_pub).error(), a->sign(bytes_of(message)).error()})
        EXPECT_EQ(code_of(error), "invalid_key");
}

}  // namespace
}  // namespace ct::base::crypto::hpke_test
