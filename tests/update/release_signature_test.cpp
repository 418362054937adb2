// Release signatures and the release judgement, without any network.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "update/release_check.h"
#include "update/release_index.h"
#include "update/release_signature.h"

using namespace Vexa;

namespace {

constexpr int64_t kNow = 1'800'000'000;

std::string listOf(int version) {
    return "version=" + std::to_string(version) + "\nversion_str=" + std::to_string(version) +
           ".0\nMD5,Size,Path\nd41d8cd98f00b204e9800998ecf8427e,0,a.txt\n";
}

std::string signList(const SigningKey& key, const std::string& list, int version,
                     int64_t expires = kNow + 86400, const std::string& digestOf = {}) {
    ReleaseStatement s;
    s.version = version;
    s.listSha256 = sha256Hex(digestOf.empty() ? list : digestOf);
    s.published = kNow - 60;
    s.expires = expires;
    return key.sign(list, releaseStatementText(s));
}

std::string signKeys(const SigningKey& key, const KeyStatement& statement) {
    return key.sign(keyStatementText(statement), "vexa-keys");
}

}  // namespace

// A signature carries a trusted comment beside the message, and verification has to fail when the
// message, the key or the comment changes; public and secret keys also read back intact.
TEST(ReleaseSignature, SignsAndVerifiesAndRefusesEveryChange) {
    const auto key = SigningKey::generate();
    const auto other = SigningKey::generate();
    ASSERT_TRUE(key && other);
    // The trusted comment travels inside the signature text, and parseSignature recovers it; the
    // signature is expected to be of the prehashed kind.
    const std::string text = key->sign("message", "trusted words");
    ReleaseSignature sig;
    ASSERT_TRUE(parseSignature(text, sig));
    EXPECT_TRUE(sig.prehashed);
    EXPECT_EQ(sig.trustedComment, "trusted words");
    EXPECT_TRUE(verifySignature(key->publicKey(), sig, "message"));
    // One changed letter in the message, or checking against another key's public half, must fail.
    EXPECT_FALSE(verifySignature(key->publicKey(), sig, "messagE"));
    EXPECT_FALSE(verifySignature(other->publicKey(), sig, "message"));

    // The trusted comment is signed too.
    ReleaseSignature changed = sig;
    // Only the comment changes here; refusal shows the comment is covered by the signature and not
    // merely carried alongside it.
    changed.trustedComment = "trusted wordz";
    EXPECT_FALSE(verifySignature(key->publicKey(), changed, "message"));

    // Public keys travel as minisign key files.
    ReleaseKey parsed;
    // Both the full key file and the single-line form parse back; the second parse reuses
    // `parsed`, and its fields are not checked again.
    ASSERT_TRUE(parsePublicKey(publicKeyFile(key->publicKey()), parsed));
    EXPECT_EQ(parsed.id, key->publicKey().id);
    EXPECT_EQ(parsed.key, key->publicKey().key);
    ASSERT_TRUE(parsePublicKey(publicKeyLine(key->publicKey()), parsed));

    // A secret key read back from its PEM (made here, never stored) signs
    // as the same key.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("vexa-release-key-" + std::to_string(::getpid())))
                                 .string();
    // The PEM goes to a temp file named by the process id, so concurrent runs do not share it; it
    // is removed before the assertion so a failed load still leaves nothing behind.
    std::ofstream(path, std::ios::binary) << key->secretPem();
    std::string error;
    const auto reloaded = SigningKey::load(path, error);
    std::filesystem::remove(path);
    // `error` carries load's own message into the failure output.
    ASSERT_TRUE(reloaded) << error;
    EXPECT_EQ(reloaded->publicKey().id, key->publicKey().id);
    ReleaseSignature again;
    ASSERT_TRUE(parseSignature(reloaded->sign("message", "c"), again));
    // The reloaded key's signature verifies under the original public key, showing the same secret
    // came back.
    EXPECT_TRUE(verifySignature(key->publicKey(), again, "message"));
}

// Each case below damages an otherwise good signature file in one way, and every one must be
// refused.
TEST(ReleaseSignature, MalformedFilesAreRefused) {
    const auto key = SigningKey::generate();
    const std::string good = key->sign("m", "c");
    ReleaseSignature sig;
    ASSERT_TRUE(parseSignature(good, sig));
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1)},
        {"no trusted prefix",
         [&] {
             std::string t = good;
             // Only the capital T differs; 17 is the length of "trusted comment: ", so the prefix
             // is matched case-sensitively.
             t.replace(t.find("trusted comment: "), 17, "Trusted comment: ");
             return t;
         }()},
        {"bad base64",
         [&] {
             std::string t = good;
             // t.find('\n') ends the first line, so +3 is the third character of the second line,
             // placing '*' inside the base64 signature.
             t[t.find('\n') + 3] = '*';
             return t;
         }()},
        {"too large", good + std::string(kMaxSignatureFile, 'x')},
        {"extra line", good + "more\n"},
    };
    // "too large" appends kMaxSignatureFile bytes to the good text, so it exceeds that limit
    // whatever the good file's length.
    for (const auto& c : cases) EXPECT_FALSE(parseSignature(c.text, sig)) << c.name;
    ReleaseKey k;
    // Empty input, a short base64 string, a comment line with no key, and non-base64 text must all
    // fail as public keys.
    for (const char* text : {"", "RWQ=", "untrusted comment: x\n", "not base64 at all!"})
        EXPECT_FALSE(parsePublicKey(text, k)) << text;
}

// Every attack the client must refuse, and the paths it must take.
TEST(ReleaseJudgement, TableOfReleases) {
    // Only maker is built in; next can gain trust solely through a key statement signed by a
    // trusted key, and stranger never does.
    const auto maker = SigningKey::generate();
    const auto stranger = SigningKey::generate();
    const auto next = SigningKey::generate();  // a key the maker moves to
    const std::vector<ReleaseKey> builtIn = {maker->publicKey()};

    // endorse trusts next until a day past kNow under serial 2; revokeNext copies it, raises the
    // serial to 3 and revokes next, so next is both listed and revoked and the case expects
    // refusal.
    KeyStatement endorse;
    endorse.serial = 2;
    endorse.expires = kNow + 86400;
    endorse.trusted = {next->publicKey()};
    KeyStatement revokeNext = endorse;
    revokeNext.serial = 3;
    revokeNext.revoked = {next->publicKey().id};

    // `evidence` is a factory so each case builds its evidence when the loop runs; `record` is
    // copied and may be updated by judgeRelease; `reason` must occur within the returned text, and
    // the empty string matches any text, including an acceptance's.
    struct Case {
        const char* name;
        std::function<ReleaseEvidence()> evidence;
        ReleaseExpectations expected;
        ReleaseRecord record;
        bool accepted;
        const char* reason;  // part of the refusal's reason
    };
    // Returns a factory for a list of version `listed` whose signed statement claims
    // `signedVersion`, so the two can be made to disagree; the key is captured by reference to the
    // caller's key object.
    auto signedBy = [&](const SigningKey& k, int listed, int signedVersion,
                        int64_t expires = kNow + 86400) {
        return [&k, listed, signedVersion, expires] {
            ReleaseEvidence e;
            e.list = listOf(listed);
            e.listSignature = signList(k, e.list, signedVersion, expires);
            return e;
        };
    };
    // Wraps a factory and adds a key statement signed by `signer`; the statement is captured by
    // value, so statements built inline for one case live in the closure.
    auto withKeys = [&](std::function<ReleaseEvidence()> base, const SigningKey& signer,
                        const KeyStatement& statement) {
        return [base, &signer, statement] {
            ReleaseEvidence e = base();
            e.hasKeyStatement = true;
            e.keyStatement = keyStatementText(statement);
            e.keyStatementSignature = signKeys(signer, statement);
            return e;
        };
    };
    // Judging by the cases below, the fields are the offered version, the installed version and
    // the current time: {9, 0, kNow} is refused as differing from offer 9, and {1, 2, kNow} as
    // older than installed 2.
    const ReleaseExpectations offer2{2, 1, kNow};
    const Case cases[] = {
        {"signed update", signedBy(*maker, 2, 2), offer2, {}, true, ""},
        {"changed after signing",
         [&] {
             // The entry is appended after signing, so the list no longer matches what the
             // signature covers.
             ReleaseEvidence e = signedBy(*maker, 2, 2)();
             e.list += "0cc175b9c0f1b6a831c399e269772661,1,evil\n";
             return e;
         },
         offer2,
         {},
         false,
         "does not verify"},
        {"key not built in", signedBy(*stranger, 2, 2), offer2, {}, false, "unknown key"},
        {"version-1 list offered as 9",
         signedBy(*maker, 1, 1),
         {9, 0, kNow},
         {},
         false,
         "differs from the offered version 9"},
        {"older than installed",
         signedBy(*maker, 1, 1),
         {1, 2, kNow},
         {},
         false,
         "older than the installed version 2"},
        {"older than accepted before",
         signedBy(*maker, 1, 1),
         {1, 0, kNow},
         {3, 0, {}, false, {}, {}},
         false,
         "accepted before"},
        {"expired", signedBy(*maker, 2, 2, kNow - 1), offer2, {}, false, "expired"},
        {"statement for another list",
         [&] {
             // The statement names listOf(3)'s SHA-256 while the signature covers listOf(2), so
             // the signature verifies but the digest does not match.
             ReleaseEvidence e;
             e.list = listOf(2);
             e.listSignature = signList(*maker, e.list, 2, kNow + 86400, listOf(3));
             return e;
         },
         offer2,
         {},
         false,
         "another file list"},
        {"signed version differs from the list's",
         signedBy(*maker, 3, 2),
         offer2,
         {},
         false,
         "differs from the signed version"},
        {"no signature",
         [] {
             // The list arrives with an empty signature field.
             ReleaseEvidence e;
             e.list = listOf(2);
             return e;
         },
         offer2,
         {},
         false,
         "no readable signature"},
        {"rotated key through its endorsement",
         withKeys(signedBy(*next, 2, 2), *maker, endorse),
         offer2,
         {},
         true,
         ""},
        // An old statement replayed to a client that never saw the
        // revocation: expired, it endorses nothing.
        {"endorsement in an expired statement",
         withKeys(signedBy(*next, 2, 2), *maker,
                  [&] {
                      // A statement past its expiry must not endorse next, even though maker
                      // signed it.
                      KeyStatement s = endorse;
                      s.expires = kNow - 1;
                      return s;
                  }()),
         offer2,
         {},
         false,
         "unknown key"},
        {"endorsement in a statement without expiry",
         withKeys(signedBy(*next, 2, 2), *maker,
                  [&] {
                      // An expiry of 0 is not read as "never expires"; the endorsement is ignored.
                      KeyStatement s = endorse;
                      s.expires = 0;
                      return s;
                  }()),
         offer2,
         {},
         false,
         "unknown key"},
        {"endorsement by a stranger is passed over",
         withKeys(signedBy(*next, 2, 2), *stranger, endorse),
         offer2,
         {},
         false,
         "unknown key"},
        {"revoked key",
         withKeys(signedBy(*next, 2, 2), *maker, revokeNext),
         offer2,
         {},
         false,
         "revoked key"},
        {"revocation recorded earlier, statement withheld",
         signedBy(*next, 2, 2),
         offer2,
         {0, 3, {next->publicKey().id}, false, {}, {}},
         false,
         "revoked key"},
        {"older key statement cannot undo a revocation",
         withKeys(signedBy(*next, 2, 2), *maker, endorse),
         offer2,
         {0, 3, {next->publicKey().id}, false, {}, {}},
         false,
         "revoked key"},
        {"built-in key revoked",
         withKeys(signedBy(*maker, 2, 2), *maker,
                  [&] {
                      // Serial 5 revokes maker's own id in a statement maker signed, and the list
                      // maker signed is then refused.
                      KeyStatement s = endorse;
                      s.serial = 5;
                      s.revoked = {maker->publicKey().id};
                      return s;
                  }()),
         offer2,
         {},
         false,
         "revoked key"},
    };
    // Each case judges a fresh copy of its record; accepted cases must leave acceptedVersion at 2,
    // the offered version.
    for (const Case& c : cases) {
        ReleaseRecord record = c.record;
        const std::string reason = judgeRelease(builtIn, c.evidence(), c.expected, record);
        EXPECT_EQ(reason.empty(), c.accepted) << c.name << ": " << reason;
        // Accepted cases give "" as the expected reason, which find locates at 0 in any text.
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
        if (c.accepted) {
            EXPECT_EQ(record.acceptedVersion, 2) << c.name;
        }
    }
}

// This computer's clock against the maker's: each refusal names whether the
// release has expired or the clock is behind, and a release signed a few
// hours ahead of the clock is taken.
TEST(ReleaseJudgement, ClockCasesNameTheirFault) {
    // The cases bound the allowed lead: one day ahead is taken, two days is ClockBehind; expires
    // equal to now already counts as expired.
    const auto maker = SigningKey::generate();
    const int64_t day = 86400;
    // published and expires are offsets added to kNow before signing.
    struct Case {
        const char* name;
        int64_t published, expires;  // relative to this computer's time
        ReleaseFault fault;
    } cases[] = {
        {"fresh", -60, 30 * day, ReleaseFault::None},
        {"published an hour ahead of this clock", 3600, 30 * day, ReleaseFault::None},
        {"published a day ahead", day, 30 * day, ReleaseFault::None},
        {"published two days ahead: the clock is behind", 2 * day, 30 * day,
         ReleaseFault::ClockBehind},
        // A clock 40 days ahead sees a 30-day statement as expired.
        {"expired by this clock", -40 * day, -10 * day, ReleaseFault::Expired},
        {"expires this second", -day, 0, ReleaseFault::Expired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseStatement s;
        s.version = 2;
        ReleaseEvidence e;
        e.list = listOf(2);
        s.listSha256 = sha256Hex(e.list);
        s.published = kNow + c.published;
        s.expires = kNow + c.expires;
        e.listSignature = maker->sign(e.list, releaseStatementText(s));
        ReleaseRecord record;
        // The fault starts as Other, so the check proves judgeRelease writes it, including None on
        // acceptance.
        ReleaseFault fault = ReleaseFault::Other;
        // The three nullptrs leave unused optional outputs unset; `fault` is the last parameter.
        const std::string reason = judgeRelease({maker->publicKey()}, e, {2, 1, kNow}, record,
                                                nullptr, nullptr, nullptr, &fault);
        EXPECT_EQ(fault, c.fault) << reason;
        EXPECT_EQ(reason.empty(), c.fault == ReleaseFault::None) << reason;
    }
}

// Key statements, release statements and their optional fields survive a text round trip, and
// malformed text is refused whole.
TEST(ReleaseJudgement, StatementsAndRecordsRoundTrip) {
    const auto key = SigningKey::generate();
    KeyStatement s;
    s.serial = 7;
    s.expires = 1900000000;
    s.trusted = {key->publicKey()};
    s.revoked = {key->publicKey().id};
    KeyStatement back;
    ASSERT_TRUE(parseKeyStatement(keyStatementText(s), back));
    EXPECT_EQ(back.serial, 7);
    EXPECT_EQ(back.expires, 1900000000);
    ASSERT_EQ(back.trusted.size(), 1u);
    EXPECT_EQ(back.trusted[0].key, key->publicKey().key);
    ASSERT_EQ(back.revoked.size(), 1u);
    EXPECT_EQ(back.revoked[0], key->publicKey().id);
    // Refused: empty text, a header without serial, a non-numeric serial or expiry, an unknown
    // field, an unreadable allow line and a revoke line holding a non-id.
    for (const char* bad : {"", "vexa-keys\n", "vexa-keys serial=x\n",
                            "vexa-keys serial=1 expires=x\n", "vexa-keys serial=1 until=2\n",
                            "vexa-keys serial=1\nallow x\n", "vexa-keys serial=1\nrevoke 12\n"})
        EXPECT_FALSE(parseKeyStatement(bad, back)) << bad;

    ReleaseStatement r;
    // Refused: a missing list digest, a negative version, and an index digest that is not 64
    // characters.
    for (const char* bad : {"", "vexa-release version=1",
                            "vexa-release version=-1 list-sha256="
                            "0000000000000000000000000000000000000000000000000000000000000000 "
                            "published=1 expires=2",
                            "vexa-release version=1 list-sha256="
                            "0000000000000000000000000000000000000000000000000000000000000000 "
                            "published=1 expires=2 index-sha256=12"})
        EXPECT_FALSE(parseReleaseStatement(bad, r)) << bad;
    // The index's field is optional both ways: a statement without it (an
    // older publisher) and one with it read back alike.
    r = ReleaseStatement{3, std::string(64, 'a'), 10, 20, std::string(64, 'b'), {}, false, {}};
    // r has both digests 64 characters long and published 10 before expires 20, so it reads back
    // with its index digest.
    ReleaseStatement read;
    ASSERT_TRUE(parseReleaseStatement(releaseStatementText(r), read));
    EXPECT_EQ(read.indexSha256, r.indexSha256);
    // With the index digest cleared the text omits the field, and it must still parse with version
    // 3.
    r.indexSha256.clear();
    read = ReleaseStatement{};
    ASSERT_TRUE(parseReleaseStatement(releaseStatementText(r), read));
    EXPECT_TRUE(read.indexSha256.empty());
    EXPECT_EQ(read.version, 3);

    // Mirrors read back in order; a signed field that does not read refuses
    // the statement rather than dropping a base.
    r.mirrors = {"https://cdn2.example/vexa/", "http://10.0.0.2:8080/"};
    // Mirror order must survive parsing exactly.
    read = ReleaseStatement{};
    ASSERT_TRUE(parseReleaseStatement(releaseStatementText(r), read));
    EXPECT_EQ(read.mirrors, r.mirrors);
    r.mirrors.clear();
    // Each bad mirrors value is appended to a statement without mirrors: a non-http scheme, a
    // missing trailing slash, an empty item at either end, five bases, and a URL longer than
    // kMaxMirrorUrl.
    const std::string head = releaseStatementText(r);
    for (const std::string& bad :
         std::vector<std::string>{"ftp://a/", "https://a", "https://a/|", "|https://a/",
                                  "https://a/|https://b/|https://c/|"
                                  "https://d/|https://e/",
                                  "https://" + std::string(kMaxMirrorUrl, 'a') + "/"})
        EXPECT_FALSE(parseReleaseStatement(head + " mirrors=" + bad, read)) << bad;
}

// A path containing a blank and a zero-size picture must both survive the round trip.
TEST(ReleaseIndexFormat, RoundTripsAndRefusesWhatIsNotAnIndex) {
    ReleaseIndex index;
    index.version = 4;
    index.files["bin/with blank.dll"] = {std::string(64, 'c'), 12};
    index.pictures["play.gif"] = {std::string(64, 'd'), 0};
    ReleaseIndex back;
    ASSERT_TRUE(parseReleaseIndex(releaseIndexText(index), back));
    EXPECT_EQ(back.version, 4);
    ASSERT_EQ(back.files.count("bin/with blank.dll"), 1u);
    EXPECT_EQ(back.files["bin/with blank.dll"].size, 12);
    EXPECT_EQ(back.pictures["play.gif"].sha256, std::string(64, 'd'));
    const std::string d(64, 'e');
    // Refused: empty text, a header without version, a non-numeric version, a file line without a
    // path, an uppercase digest, a negative size, an unknown line kind and a path listed twice.
    for (const std::string& bad :
         std::vector<std::string>{std::string(), "vexa-index\n", "vexa-index version=x\n",
                                  "vexa-index version=1\nfile " + d + " 1\n",
                                  "vexa-index version=1\nfile " + std::string(64, 'E') + " 1 a\n",
                                  "vexa-index version=1\nfile " + d + " -1 a\n",
                                  "vexa-index version=1\nother " + d + " 1 a\n",
                                  "vexa-index version=1\nfile " + d + " 1 a\nfile " + d + " 1 a\n"})
        EXPECT_FALSE(parseReleaseIndex(bad, back)) << bad;
}
