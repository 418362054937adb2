// A fleet of installation identities through the real rollout rules: the
// share of the fleet that takes a release at each step of a schedule
// against the schedule's own share, whether any installation leaves the
// rollout as it grows, and how much the first groups of two releases
// overlap (independent draws: about p squared).
//   fleet_bench [installations] [schedule]
//   (default 10000 "1%,5%@24h,25%@48h,100%@72h")

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/hex.h"
#include "update/release_check.h"

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::string schedule = argc > 2 ? argv[2] : "1%,5%@24h,25%@48h,100%@72h";
    std::vector<Vexa::RolloutStep> steps;
    if (count < 1 || !Vexa::parseRolloutSchedule(schedule, steps)) {
        std::fprintf(stderr, "usage: fleet_bench [installations] [schedule]\n");
        return 2;
    }
    // Identities drawn as installations draw them: 16 random bytes as hex.
    std::mt19937_64 random(20261213);
    std::vector<std::string> fleet(static_cast<size_t>(count));
    for (std::string& identity : fleet) {
        unsigned char bytes[16];
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
        identity = Vexa::platform::hexText(bytes, sizeof bytes);
    }
    const int64_t start = 0;
    std::vector<bool> in(fleet.size(), false);
    int left = 0;
    double worst = 0;
    std::printf("%d installations, schedule %s\n", count, schedule.c_str());
    std::printf("  %-10s %10s %10s %10s\n", "time", "schedule", "taken", "off by");
    for (const Vexa::RolloutStep& step : steps) {
        const int64_t now = start + step.after;
        const int32_t share = Vexa::rolloutShare(steps, start, now);
        int taken = 0;
        for (size_t i = 0; i < fleet.size(); ++i) {
            const bool now_in = Vexa::rolloutBucket(fleet[i], 7) < share;
            if (in[i] && !now_in) ++left;
            in[i] = now_in;
            taken += now_in;
        }
        const double percent = 100.0 * taken / count;
        const double off = percent - share / 100.0;
        worst = std::max(worst, off < 0 ? -off : off);
        std::printf("  %8lldh %9.2f%% %9.2f%% %+9.2f\n", (long long)(step.after / 3600),
                    share / 100.0, percent, off);
    }
    std::printf("installations that left the rollout as it grew: %d (target 0)\n", left);
    std::printf("largest gap to the schedule: %.2f percentage points (target 1.5 at most)\n",
                worst);
    // The first groups of two releases at each share.
    for (const int32_t share : {100, 500, 2500}) {
        int a = 0, both = 0;
        for (const std::string& identity : fleet) {
            const bool first = Vexa::rolloutBucket(identity, 7) < share;
            const bool second = Vexa::rolloutBucket(identity, 8) < share;
            a += first;
            both += first && second;
        }
        const double p = share / 10000.0;
        std::printf(
            "first %5.2f%% of releases 7 and 8: %d in both (%.3f%% of the fleet; "
            "independent draws %.3f%%); release 7 took %d\n",
            share / 100.0, both, 100.0 * both / count, 100.0 * p * p, a);
    }
    return left == 0 && worst <= 1.5 ? 0 : 1;
}
