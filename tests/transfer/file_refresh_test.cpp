// A kept file asked about with a conditional request against real nginx:
// unchanged costs a 304 and no bytes, a changed server copy replaces it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/trust_store.h"
#include "transfer/error_codes.h"
#include "transfer/file_refresh.h"

namespace fs = std::filesystem;
using namespace vexa::test;
using namespace Vexa;

namespace {

// The status of the `n`th request (from 1) in nginx's access log (combined
// format); nginx may write the line just after the answer has gone out.
std::string statusOf(const NginxServer& nginx, size_t n) {
    std::vector<std::string> lines;
    for (int wait = 0; wait < 100 && lines.size() < n; ++wait) {
        if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lines.clear();
        std::ifstream in(nginx.workDir() + "/access.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    if (lines.size() < n) return "(no line " + std::to_string(n) + ")";
    const std::string& line = lines[n - 1];
    std::istringstream fields(line.substr(line.find('"', line.find('"') + 1) + 1));
    std::string status;
    fields >> status;
    return status;
}

TEST(FileRefresh, UnchangedCostsA304AndAChangedCopyReplacesTheFile) {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx missing";
    TestCa ca;
    ScopedTrustStore store;
    store.install(ca.caCertFile());
    TempDir site, local;
    site.write("SJSM/shuoming.bmp", "notes of version 2");
    NginxServer nginx(site.path(), ca.server());
    const std::string url = nginx.url("SJSM/shuoming.bmp");
    const std::string path = local.file("shuoming.bmp");
    // A copy fetched before tags existed: asked for whole once.
    local.write("shuoming.bmp", "notes of version 1");

    struct Step {
        const char* name;
        std::function<void()> serverChange;
        int code;
        bool changed;
        std::string status;  // at nginx
        std::string content;
    };
    const std::vector<Step> steps = {
        {"no tag kept", [] {}, kErrorOk, true, "200", "notes of version 2"},
        {"unchanged", [] {}, kErrorOk, false, "304", "notes of version 2"},
        // A tag grown to a gigabyte (sparse) is damaged, read from its size
        // only: asked for whole, and a sound tag is kept again.
        {"tag oversized", [&] { fs::resize_file(path + kFileTagSuffix, std::uintmax_t(1) << 30); },
         kErrorOk, true, "200", "notes of version 2"},
        {"unchanged again", [] {}, kErrorOk, false, "304", "notes of version 2"},
        // Same size, a later second: the tag or the date tells.
        {"changed",
         [&] {
             site.write("SJSM/shuoming.bmp", "notes of version 3");
             fs::last_write_time(
                 site.file("SJSM/shuoming.bmp"),
                 fs::last_write_time(site.file("SJSM/shuoming.bmp")) + std::chrono::seconds(5));
         },
         kErrorOk, true, "200", "notes of version 3"},
        {"too large", [&] { site.write("SJSM/shuoming.bmp", std::string(100, 'x')); },
         kErrorInvalidFile, false, "", "notes of version 3"},
        {"gone", [&] { fs::remove(site.file("SJSM/shuoming.bmp")); }, kErrorRemoteMissing, false,
         "404", "notes of version 3"},
    };
    size_t requests = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.serverChange();
        const RefreshResult r = refreshFile(path, url, 64, 10);
        ++requests;
        EXPECT_EQ(r.code, s.code);
        EXPECT_EQ(r.changed, s.changed);
        if (!s.status.empty()) {
            EXPECT_EQ(statusOf(nginx, requests), s.status);
        }
        EXPECT_EQ(local.read("shuoming.bmp"), s.content);
    }
}

}  // namespace
