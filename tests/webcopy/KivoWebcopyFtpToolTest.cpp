// kivo-webcopy with ftp:// URLs, run as users run it against vsftpd: one
// row per command form, with the files on both sides, the printed lines and
// the exit status.
#include <gtest/gtest.h>

#include "support/FtpTestServer.h"
#include "support/TestSupport.h"

namespace test = kivo::test;

namespace {

struct TToolRow {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Remote; // files on the server
    std::vector<std::pair<std::string, std::string>> Local;  // files in {dir}
    // "{url}" is ftp://user:password@127.0.0.1:port/<the row's folder>,
    // "{dir}" the local folder.
    std::vector<std::string> Args;
    int Status;
    std::vector<std::string> Out; // expected on standard output (parts of it)
    std::string Err;              // expected on standard error (a part of it; "" = empty)
    // Files afterwards; "{remote}" is the row's folder on the server, and
    // an empty text means the file is absent.
    std::vector<std::pair<std::string, std::string>> After;
};

std::string Fill(std::string Text, const std::string& Key, const std::string& Value) {
    for (size_t P; (P = Text.find(Key)) != std::string::npos;)
        Text.replace(P, Key.size(), Value);
    return Text;
}

class FtpTool : public ::testing::TestWithParam<TToolRow> {
protected:
    void SetUp() override {
        if (!test::Vsftpd().SkipReason().empty()) GTEST_SKIP() << test::Vsftpd().SkipReason();
    }
};

TEST_P(FtpTool, Runs) {
    const TToolRow& R = GetParam();
    test::TTempDir Dir;
    const std::string Root = test::Vsftpd().UserRoot() + "/" + R.Name;
    test::MakeServerFolder(Root, 0777);
    for (const auto& [Name, Data] : R.Remote) // 2020-01-02 03:04 UTC
        ASSERT_TRUE(test::WriteServerFile(Root, Name, Data, 0666, 1577934240));
    for (const auto& [Name, Data] : R.Local)
        ASSERT_TRUE(test::WriteFile(Dir / Name, Data));
    const std::string Url = std::string("ftp://") + test::FtpTestUser + ":" +
                            test::FtpTestPassword +
                            "@127.0.0.1:" + std::to_string(test::Vsftpd().Port()) + "/" + R.Name;
    std::vector<std::string> Args;
    for (const std::string& A : R.Args)
        Args.push_back(Fill(Fill(A, "{url}", Url), "{dir}", Dir.Path()));

    const test::TRun Run = test::RunProgram(KIVO_WEBCOPY_TOOL, Args);
    EXPECT_EQ(Run.Status, R.Status) << Run.Err;
    for (const std::string& Part : R.Out)
        EXPECT_NE(Run.Out.find(Part), std::string::npos) << Run.Out;
    if (R.Err.empty())
        EXPECT_EQ(Run.Err, "");
    else
        EXPECT_NE(Run.Err.find(Fill(R.Err, "{dir}", Dir.Path())), std::string::npos) << Run.Err;
    EXPECT_EQ(Run.Err.find(test::FtpTestPassword), std::string::npos); // never shown
    for (const auto& [Where, Data] : R.After) {
        const std::string Path = Fill(Fill(Where, "{remote}", Root), "{dir}", Dir.Path());
        if (Data.empty())
            EXPECT_FALSE(test::Exists(Path)) << Path;
        else
            EXPECT_EQ(test::ReadFile(Path), Data) << Path;
    }
}

const TToolRow Rows[] = {
    {"GetOne",
     {{"f.bin", "remote"}},
     {},
     {"get", "{url}/f.bin", "-d", "{dir}"},
     0,
     {},
     "",
     {{"{dir}/f.bin", "remote"}}},
    {"GetRenamedActive",
     {{"f.bin", "remote"}},
     {},
     {"get", "--active", "{url}/f.bin", "-d", "{dir}", "-o", "g.bin"},
     0,
     {},
     "",
     {{"{dir}/g.bin", "remote"}}},
    {"GetPattern",
     {{"a.zip", "A"}, {"b.zip", "B"}, {"c.txt", "C"}},
     {},
     {"get", "{url}/*.zip", "-d", "{dir}"},
     0,
     {},
     "",
     {{"{dir}/a.zip", "A"}, {"{dir}/b.zip", "B"}, {"{dir}/c.txt", ""}}},
    {"GetMissing",
     {},
     {},
     {"get", "{url}/none.bin", "-d", "{dir}"},
     1,
     {},
     "/GetMissing/none.bin: not found",
     {}},
    {"PutKeepsTheLocalName",
     {},
     {{"up.bin", "local"}},
     {"put", "{dir}/up.bin", "{url}/new/"},
     0,
     {},
     "",
     {{"{remote}/new/up.bin", "local"}}},
    {"PutRenamed",
     {},
     {{"up.bin", "local"}},
     {"put", "{dir}/up.bin", "{url}/there.bin"},
     0,
     {},
     "",
     {{"{remote}/there.bin", "local"}}},
    {"PutPattern",
     {},
     {{"1.log", "one"}, {"2.log", "two"}, {"3.txt", "three"}},
     {"put", "{dir}/*.log", "{url}/logs/"},
     0,
     {},
     "",
     {{"{remote}/logs/1.log", "one"}, {"{remote}/logs/2.log", "two"}, {"{remote}/logs/3.txt", ""}}},
    {"PutMissingSource",
     {},
     {},
     {"put", "{dir}/none.bin", "{url}/"},
     1,
     {},
     "error 1: Cannot open source file {dir}/none.bin",
     {{"{remote}/none.bin", ""}}},
    {"List",
     {{"f.bin", "12345"}, {"back\\slash", "x"}},
     {},
     {"list", "{url}/"},
     0,
     // The time of day is the system's reading of "Jan 02  2020" (the
     // Windows build's WinINet under Wine says noon).
     {"-            5 2020-01-02 ", " f.bin\n"},
     "",
     {}},
    {"ListNamesAreShownSafely",
     {{"back\\slash", "x"}},
     {},
     {"list", "{url}/back*"},
     0,
     {"back\\x5Cslash\n"},
     "",
     {}},
    {"Delete",
     {{"f.bin", "x"}},
     {},
     {"delete", "{url}/f.bin"},
     0,
     {},
     "",
     {{"{remote}/f.bin", ""}}},
    {"DeleteMissing", {}, {}, {"delete", "{url}/f.bin"}, 1, {}, "f.bin: cannot delete", {}},
    {"ListNeedsAnFtpUrl", {}, {}, {"list", "http://127.0.0.1/"}, 2, {}, "needs one ftp:// URL", {}},
    {"WrongPassword",
     {},
     {},
     {"get", "{url}/f.bin", "--password", "wrong", "-d", "{dir}"},
     1,
     {},
     "error 6: Cannot connect to FTP server 127.0.0.1",
     {}},
};

INSTANTIATE_TEST_SUITE_P(KivoWebcopy, FtpTool, ::testing::ValuesIn(Rows),
                         [](const auto& I) { return std::string(I.param.Name); });

} // namespace
