// Staged rollouts decided without network or disk: schedules, buckets and
// which statement decides.

#include <gtest/gtest.h>

#include <memory>

#include "update/release_check.h"
#include "update/release_signature.h"

using namespace Vexa;

// The first step has no time and each later step is share@time with m, h, d or w units. Shares and
// times may not fall, and shares run from 0% to 100% with at most two decimals. Each valid text
// must survive a parse, print, parse, print round trip unchanged.
TEST(Rollout, SchedulesReadBackAndGiveTheirShareAtEachTime) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"1%,5%@24h,25%@2d,100%@72h", true},
        {"0.5%,12.25%@90m,100%@3d", true},
        {"100%", true},
        {"0%", true},
        {"", false},
        {"5%,", false},
        {"101%", false},
        {"50", false},
        {"1.234%", false},
        {"5%@24h,1%@48h", false},   // a share that falls
        {"5%@48h,10%@24h", false},  // a time that goes back
        {"5%@24w", false},
        {"-5%", false},
    };
    for (const Case& c : cases) {
        std::vector<RolloutStep> steps;
        EXPECT_EQ(parseRolloutSchedule(c.text, steps), c.valid) << c.text;
        if (!c.valid) continue;
        std::vector<RolloutStep> again;
        ASSERT_TRUE(parseRolloutSchedule(rolloutScheduleText(steps), again)) << c.text;
        EXPECT_EQ(rolloutScheduleText(again), rolloutScheduleText(steps));
    }
    std::vector<RolloutStep> steps;
    ASSERT_TRUE(parseRolloutSchedule("1%,5%@24h,25%@48h,100%@72h", steps));
    // Shares come back in hundredths of a percent: 1% is 100, 5% is 500 and 100% is 10000.
    const int64_t start = 1000000;
    // Before the start nothing is offered, and the first step holds until exactly 24 hours later.
    EXPECT_EQ(rolloutShare(steps, start, start - 1), 0);
    EXPECT_EQ(rolloutShare(steps, start, start), 100);
    EXPECT_EQ(rolloutShare(steps, start, start + 24 * 3600 - 1), 100);
    EXPECT_EQ(rolloutShare(steps, start, start + 24 * 3600), 500);
    EXPECT_EQ(rolloutShare(steps, start, start + 72 * 3600), 10000);
}

// Buckets spread evenly, and a release's first group is drawn anew for
// each release.
TEST(Rollout, BucketsSpreadEvenlyAndDifferPerRelease) {
    int firstTenth = 0, bothFirstTenth = 0;
    // Every bucket lies in [0, 10000) and repeats for the same identity and version. About 1000 of
    // 10000 identities fall below 1000, and about 100 do so for both versions, which shows the
    // draws are independent.
    for (int i = 0; i < 10000; ++i) {
        const std::string identity = "installation-" + std::to_string(i);
        const int32_t a = rolloutBucket(identity, 2), b = rolloutBucket(identity, 3);
        ASSERT_GE(a, 0);
        ASSERT_LT(a, 10000);
        EXPECT_EQ(a, rolloutBucket(identity, 2));
        if (a < 1000) ++firstTenth;
        if (a < 1000 && b < 1000) ++bothFirstTenth;
    }
    EXPECT_NEAR(firstTenth, 1000, 150);
    EXPECT_NEAR(bothFirstTenth, 100, 50);  // independent draws: a tenth of a tenth
}

TEST(Rollout, TheNewestSignedStatementDecidesAndAHaltHoldsAgainstReplays) {
    const auto maker = SigningKey::generate();
    const auto stranger = SigningKey::generate();
    ReleaseStatement release;
    release.version = 2;
    release.published = 1000;
    ASSERT_TRUE(parseRolloutSchedule("10%,100%@1h", release.rollout));
    // An identity in the second tenth of the fleet for version 2.
    std::string identity;
    // The search stops at the first identity with bucket 1000 to 1999 for version 2. A 10% share
    // leaves it out and a 50% share takes it in.
    for (int i = 0; identity.empty(); ++i) {
        const std::string candidate = "id" + std::to_string(i);
        const int32_t bucket = rolloutBucket(candidate, 2);
        if (bucket >= 1000 && bucket < 2000) identity = candidate;
    }
    // Builds a rollout statement starting at 1000. The text is signed with a trailing newline, and
    // the unterminated text is passed as sign's second argument.
    const auto statement = [&](int64_t serial, const char* schedule, bool halted,
                               const SigningKey& key, int32_t version = 2) {
        RolloutStatement s;
        s.version = version;
        s.serial = serial;
        s.start = 1000;
        s.halted = halted;
        EXPECT_TRUE(parseRolloutSchedule(schedule, s.steps));
        const std::string text = rolloutStatementText(s) + "\n";
        return std::make_pair(text, key.sign(text, rolloutStatementText(s)));
    };
    // Serials 2 and 3 by maker. Older uses serial 1, below the halt's 3. Foreign is signed by
    // stranger and otherVersion names version 3, both with serial 9.
    const auto half = statement(2, "50%", false, *maker);
    const auto halt = statement(3, "50%", true, *maker);
    const auto older = statement(1, "100%", false, *maker);
    const auto foreign = statement(9, "100%", false, *stranger);
    const auto otherVersion = statement(9, "100%", false, *maker, 3);

    struct Case {
        const char* name;
        std::pair<std::string, std::string> fetched;
        // The halt is preloaded into the record, so later fetches are judged against it.
        bool recordHalt;  // the record already holds the halt
        bool critical;
        // The release schedule starts at its published time of 1000: 1500 falls in the 10% step
        // and 5000 lies past 1000 + 3600.
        int64_t now;
        bool offered;
        int32_t share;
    } cases[] = {
        {"no statement: the release's schedule, first step", {}, false, false, 1500, false, 1000},
        {"no statement: the release's schedule, last step", {}, false, false, 5000, true, 10000},
        {"a statement at 50%", half, false, false, 1500, true, 5000},
        {"halted", halt, false, false, 5000, false, 0},
        {"an older statement after the halt", older, true, false, 5000, false, 0},
        {"another key's statement after the halt", foreign, true, false, 5000, false, 0},
        {"another version's statement", otherVersion, false, false, 1500, false, 1000},
        {"a critical release while halted", halt, true, true, 1500, true, 10000},
        // A clock behind the maker's: a start within a day ahead has begun.
        {"no statement, this clock an hour behind the start",
         {},
         false,
         false,
         1000 - 3600,
         false,
         1000},
        {"a statement at 50%, this clock 20 hours behind", half, false, false, 1000 - 72000, true,
         5000},
        {"no statement, this clock two days behind", {}, false, false, 1000 - 2 * 86400, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseRecord record;
        if (c.recordHalt) {
            record.hasRollout = true;
            ASSERT_TRUE(parseRolloutStatement(halt.first, record.rollout));
        }
        // When critical is set, the release is offered at 10000 while halted.
        release.critical = c.critical;
        // The record is passed in each time, so a case also shows whether a stored halt outlasts a
        // lower serial or another key.
        const RolloutDecision d = judgeRollout(maker->publicKey(), release, c.fetched.first,
                                               c.fetched.second, identity, c.now, record);
        EXPECT_EQ(d.offered, c.offered) << d.basis;
        EXPECT_EQ(d.share, c.share) << d.basis;
    }
    // What was accepted is recorded, and the record reads back.
    ReleaseRecord record;
    // Starting from an empty record, judging the halt stores it with its serial and halted flag.
    release.critical = false;
    (void)judgeRollout(maker->publicKey(), release, halt.first, halt.second, identity, 1500,
                       record);
    ASSERT_TRUE(record.hasRollout);
    EXPECT_EQ(record.rollout.serial, 3);
    EXPECT_TRUE(record.rollout.halted);
}
