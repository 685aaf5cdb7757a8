// File copies: from local paths and from a Samba share on 127.0.0.1, through
// the engine and through kivo-webcopy. Each row says what the user's
// handlers see, the job's results and what is left on disk.
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>

#include "platform/FileSystem.h"
#include "platform/NetShare.h"
#include "support/EventLog.h"
#include "support/SambaServer.h"
#include "support/TestSupport.h"
#include "tests/common/TestAccount.h"
#include "tests/common/TestFileStatus.h"
#include "webcopy/Webcopy.h"

using namespace kivo;
using namespace kivo::webcopy;
using kivo::test::Samba;

namespace {

// Replaces every "{key}" of Text by its value.
std::string Fill(std::string Text, const std::map<std::string, std::string>& Values) {
    for (const auto& [Key, Value] : Values) {
        const std::string Mark = "{" + Key + "}";
        for (size_t P = Text.find(Mark); P != std::string::npos; P = Text.find(Mark, P))
            Text.replace(P, Mark.size(), Value), P += Value.size();
    }
    return Text;
}

// Content markers of the expected target folder.
const std::string SourceBytes = "=source";
const std::string AnyContent = "=any";

using TFolderContent = std::map<std::string, std::string>;

// What a folder holds: every name (no temporary file may stay) and, unless
// AnyContent, its bytes. A name "sub/file" stands for the folder "sub" and
// the file in it.
void ExpectFolder(const std::string& Dir, const TFolderContent& Expected,
                  const std::string& Source) {
    std::vector<std::string> Names;
    for (const auto& [Name, Content] : Expected) {
        Names.push_back(Name.substr(0, Name.find('/')));
        if (Content == AnyContent) continue;
        EXPECT_EQ(test::ReadFile(Dir + "/" + Name), Content == SourceBytes ? Source : Content)
            << Name;
    }
    EXPECT_EQ(test::ListFolder(Dir), Names);
}

class FileCopyBase {
protected:
    explicit FileCopyBase() {
        W.OnConnectError = [this](TWebCopy*) { Log.Add("ConnectError"); };
        // The bar as the last block left it.
        W.OnCopyProgress = [this, Record = W.OnCopyProgress](TWebCopy* S, int32_t Num,
                                                             uint32_t Size, uint32_t Total) {
            Record(S, Num, Size, Total);
            if (S->ProgressBar() != nullptr) Bar = S->ProgressBar()->Position();
        };
    }
    std::vector<std::string> Events(const std::vector<std::string>& Lines,
                                    const std::map<std::string, std::string>& Values) const {
        std::vector<std::string> Out;
        for (const auto& L : Lines)
            Out.push_back(Fill(L, Values));
        return Out;
    }

    TWebCopy W{nullptr};
    test::TEventLog Log{W};
    int Bar = -1;
};

// ---------------------------------------------------------------------------
// Local copies

struct TCopyContext {
    TWebCopy& W;
    TWebCopyItem* It;
    std::string Src, Dst; // the source's and the target's folder
    std::optional<test::TFileSizeLimit>& Limit;
};

// How a job ends.
enum TOutcome { Copied, Failed, NotNewer, Cancelled };

struct TCopyRow {
    const char* Name;
    int64_t SourceSize; // bytes of {src}/a.bin; -1: no source
    void (*Arrange)(TCopyContext&);
    TOutcome Outcome;
    std::vector<std::string> Events; // in the middle of the run's; {src} and {dst} filled in
    TFolderContent DstAfter;
    int Progress = -1; // number of OnCopyProgress calls, when checked
    int Bar = -1;      // the bar after the last block, when checked
    bool NeedsRoot = false;
};

std::ostream& operator<<(std::ostream& O, const TCopyRow& R) {
    return O << R.Name;
}

// The events of a one-job run around Middle; Cancelled runs have no FileDone.
std::vector<std::string> RunEvents(std::vector<std::string> Middle, bool Done = true) {
    std::vector<std::string> Out = {"BeforeDialogShow", "FileStart 0"};
    Out.insert(Out.end(), Middle.begin(), Middle.end());
    if (Done) Out.push_back("FileDone 0");
    Out.push_back("CopyDone");
    return Out;
}

TDateTime SourceDate(const TCopyContext& C) {
    TFileStatus St;
    GetFileStatus(C.Src + "/a.bin", St);
    return St.LastWriteTime;
}

void Nothing(TCopyContext&) {}
void OldTarget(TCopyContext& C) {
    test::WriteFile(C.Dst + "/a.bin", "old");
}
void PrefixInAnyCase(TCopyContext& C) {
    C.It->SetURL("FiLe://" + C.Src + "/a.bin");
}
void NameInASubFolder(TCopyContext& C) {
    C.It->SetTargetFilename("sub/b.bin");
}
void IntoTheSourceFolder(TCopyContext& C) {
    C.It->SetTargetDir(C.Src);
}
void ThroughDotDot(TCopyContext& C) {
    C.It->SetTargetDir(C.Src + "/../" + ExtractFileName(C.Src));
}
void ThroughALink(TCopyContext& C) {
    if (!test::MakeSymbolicLink(C.Src, C.Dst + "/link"))
        GTEST_SKIP() << "this system makes no symbolic links to folders";
    C.It->SetTargetDir(C.Dst + "/link");
}
void FolderAsSource(TCopyContext& C) {
    C.It->SetURL(C.Src);
}
void FileInTheTargetsWay(TCopyContext& C) {
    test::WriteFile(C.Dst + "/blocker", "x");
    C.It->SetTargetDir(C.Dst + "/blocker/sub");
}
void ReadOnlyTarget(TCopyContext& C) {
    OldTarget(C);
    ASSERT_TRUE(test::SetReadOnly(C.Dst + "/a.bin", true));
}
void RefuseOverwrite(TCopyContext& C) {
    OldTarget(C);
    C.W.OnCopyOverWrite = [](TWebCopy*, const std::string&, bool& Allow) { Allow = false; };
}
void UniqueNames(TCopyContext& C) {
    OldTarget(C);
    C.W.SetCreateUniqueFilenames(true);
}
void HaveTheSameDate(TCopyContext& C) {
    C.It->SetCopyNewerOnly(true);
    C.It->SetFileDate(SourceDate(C));
}
void HaveAnOlderDate(TCopyContext& C) {
    C.It->SetCopyNewerOnly(true);
    C.It->SetFileDate(SourceDate(C) - 1);
}
void RefuseTheDate(TCopyContext& C) {
    C.W.OnFileDateCheck = [](TWebCopy*, int32_t, TDateTime, bool& Allow) { Allow = false; };
}
void UnseekableSource(TCopyContext& C) {
    if (!test::HasProcFiles()) GTEST_SKIP() << "needs Linux's /proc/self/mem";
    C.It->SetURL("/proc/self/mem"); // opens, but has no end to seek to
}
void UnreadableSource(TCopyContext& C) {
    if (!test::HasProcFiles()) GTEST_SKIP() << "needs Linux's /proc/self/clear_refs";
    OldTarget(C);
    C.It->SetURL("/proc/self/clear_refs"); // root may open it, but it has no reading
    C.It->SetTargetFilename("a.bin");
}
void FilesOfOneMiBAtMost(TCopyContext& C) {
    OldTarget(C);
    C.Limit.emplace(1 << 20);
    if (!C.Limit->Applied()) GTEST_SKIP() << "the system sets no limit on a file's size";
}
void CancelAfterTheFirstBlock(TCopyContext& C) {
    OldTarget(C);
    C.W.OnCopyProgress = [Prev = C.W.OnCopyProgress](TWebCopy* S, int32_t N, uint32_t Size,
                                                     uint32_t Total) {
        Prev(S, N, Size, Total);
        if (Size > 0)
            static_cast<TButton*>(S->ProgressForm()->FindControl("CancelButton"))->Click();
    };
}

const std::string Identical = "ErrorInfo 0 Cannot copy identical files {src}/a.bin";
const std::string Overwrite = "CopyOverWrite {dst}/a.bin";

// clang-format off
const TCopyRow CopyRows[] = {
    {"CopiesInBlocksWithEventsInOrder", 2500000, Nothing, Copied, {"Progress"},
     {{"a.bin", SourceBytes}}, 4, 100},
    {"EmptySourceGivesAnEmptyFileAndAFullBar", 0, Nothing, Copied, {"Progress"},
     {{"a.bin", ""}}, 1, 100},
    {"FilePrefixInAnyCase", 5000, PrefixInAnyCase, Copied, {"Progress"},
     {{"a.bin", SourceBytes}}},
    {"TargetNamedByTheJob", 5000, NameInASubFolder, Copied, {"Progress"},
     {{"sub/b.bin", SourceBytes}}},
    {"IdenticalPathText", 10, IntoTheSourceFolder, Failed, {"Error 0", Identical}, {}},
    {"IdenticalThroughDotDot", 10, ThroughDotDot, Failed, {"Error 0", Identical}, {}},
    {"IdenticalThroughALink", 10, ThroughALink, Failed, {"Error 0", Identical},
     {{"link", AnyContent}}},
    {"MissingSource", -1, Nothing, Failed,
     {"Error 1", "ErrorInfo 1 Cannot open source file {src}/a.bin"}, {}},
    {"SourceIsAFolder", 10, FolderAsSource, Failed,
     {"Error 1", "ErrorInfo 1 Cannot open source file {src}"}, {}},
    {"EndOfSourceCannotBeFound", -1, UnseekableSource, Failed,
     {"Error 2", "ErrorInfo 2 Zero length source file /proc/self/mem"}, {}},
    {"ReadErrorKeepsTheOldTarget", -1, UnreadableSource, Failed,
     {Overwrite, "Error 4", "ErrorInfo 4 Error reading source file /proc/self/clear_refs"},
     {{"a.bin", "old"}}, -1, -1, true},
    {"WriteErrorKeepsTheOldTarget", 3000000, FilesOfOneMiBAtMost, Failed,
     {Overwrite, "Progress", "Error 5", "ErrorInfo 5 Error writing to destination file {dst}/a.bin"},
     {{"a.bin", "old"}}},
    {"TargetFolderCannotBeMade", 10, FileInTheTargetsWay, Failed,
     {"Error 3", "ErrorInfo 3 Cannot create target file {dst}/blocker/sub/a.bin"},
     {{"blocker", "x"}}},
    {"ReadOnlyTargetIsKept", 10, ReadOnlyTarget, Failed,
     {Overwrite, "Error 3", "ErrorInfo 3 Cannot create target file {dst}/a.bin"},
     {{"a.bin", "old"}}},
    {"OverwriteRefused", 10, RefuseOverwrite, Failed, {}, {{"a.bin", "old"}}},
    {"OverwriteAllowed", 70000, OldTarget, Copied, {Overwrite, "Progress"},
     {{"a.bin", SourceBytes}}},
    {"OverwriteToAUniqueName", 10, UniqueNames, Copied, {Overwrite, "Progress"},
     {{"a(1).bin", SourceBytes}, {"a.bin", "old"}}},
    {"NewerOnlyFindsNothingNewer", 10, HaveTheSameDate, NotNewer,
     {"NoNewFileFound {src}/a.bin"}, {}},
    {"NewerOnlyCopiesANewerSource", 10, HaveAnOlderDate, Copied, {"Progress"},
     {{"a.bin", SourceBytes}}},
    {"DateCheckRefuses", 10, RefuseTheDate, Failed, {}, {}},
    {"CancelKeepsTheOldTargetAndNoTemporaryFile", 3000000, CancelAfterTheFirstBlock, Cancelled,
     {Overwrite, "Progress", "CopyCancel"}, {{"a.bin", "old"}}},
};
// clang-format on

class FileCopy : public FileCopyBase, public ::testing::TestWithParam<TCopyRow> {
protected:
    test::TTempDir Src, Dst;
    std::optional<test::TFileSizeLimit> Limit;
};

TEST_P(FileCopy, Row) {
    const TCopyRow& R = GetParam();
    if (R.NeedsRoot && !test::ProcessIsPrivileged()) GTEST_SKIP() << "needs root";
    const std::string Source = test::Pattern(R.SourceSize < 0 ? 0 : R.SourceSize);
    if (R.SourceSize >= 0) test::WriteFile(Src / "a.bin", Source);
    TWebCopyItem* It = W.Items()->Add();
    It->SetProtocol(wpFile);
    It->SetURL(Src / "a.bin");
    It->SetTargetDir(Dst.Path());
    TCopyContext C{W, It, Src.Path(), Dst.Path(), Limit};
    R.Arrange(C);
    if (IsSkipped() || HasFatalFailure()) return;
    TDateTime Date = R.SourceSize >= 0 ? SourceDate(C) : 0;
    W.Execute();
    Limit.reset();

    EXPECT_EQ(It->Success(), R.Outcome == Copied);
    EXPECT_EQ(It->Cancelled(), R.Outcome == Cancelled);
    EXPECT_EQ(It->NoNewVersion(), R.Outcome == NotNewer);
    const std::map<std::string, std::string> Paths = {{"src", Src.Path()}, {"dst", Dst.Path()}};
    EXPECT_EQ(Log.Lines, Events(RunEvents(R.Events, R.Outcome != Cancelled), Paths));
    ExpectFolder(Dst.Path(), R.DstAfter, Source);
    if (R.SourceSize >= 0) {
        EXPECT_EQ(test::ReadFile(Src / "a.bin"), Source); // never harmed
    }
    if (R.Progress >= 0) {
        EXPECT_EQ(Log.ProgressCount, R.Progress);
        EXPECT_EQ(Log.ProgressSizes.back(), static_cast<uint32_t>(R.SourceSize));
        EXPECT_EQ(Log.ProgressTotals.back(), static_cast<uint32_t>(R.SourceSize));
    }
    if (R.Bar >= 0) {
        EXPECT_EQ(Bar, R.Bar);
    }
    if (R.Outcome == Copied && It->CopyNewerOnly()) {
        EXPECT_DOUBLE_EQ(It->NewFileDate(), Date);
    }
}

INSTANTIATE_TEST_SUITE_P(Local, FileCopy, ::testing::ValuesIn(CopyRows),
                         [](const auto& I) { return std::string(I.param.Name); });

// The dialog of a copy: the file line names the source's folder, the size
// line always the whole size, the caption the percentage.
TEST(FileCopyDialog, TextsOfTheLastBlock) {
    test::TTempDir Src, Dst;
    test::WriteFile(Src / "a.bin", test::Pattern(40000));
    TWebCopy W(nullptr);
    W.SetShowCompletion(true);
    TWebCopyItem* It = W.Items()->Add();
    It->SetProtocol(wpFile);
    It->SetURL(Src / "a.bin");
    It->SetTargetDir(Dst.Path());
    std::string File, Size, Caption;
    W.OnCopyProgress = [&](TWebCopy* S, int32_t, uint32_t, uint32_t) {
        File = S->ProgressFileLabel()->Caption();
        Size = S->ProgressSizeLabel()->Caption();
        Caption = S->ProgressForm()->Caption();
    };
    W.Execute();
    EXPECT_TRUE(It->Success());
    EXPECT_EQ(File, "File : a.bin from " + Src.Path());
    EXPECT_EQ(Size, "Progress : 40.00 Kb of 40.00 Kb");
    EXPECT_EQ(Caption, "Copying : 100% completed");
}

// ---------------------------------------------------------------------------
// Shares

struct TShareRow {
    const char* Name;
    std::string Share;    // the share's name on the server
    std::string Password; // of kivotest
    std::string File;     // the source inside the share
    bool DisconnectEarly; // a handler ends the connection during the copy
    bool IntoShareFolder; // the target folder is the share's own local folder
    bool Success;
    std::vector<std::string> Events;
    bool Written;
};

std::ostream& operator<<(std::ostream& O, const TShareRow& R) {
    return O << R.Name;
}

// clang-format off
const TShareRow ShareRows[] = {
    {"ConnectsAndCopies", "files", "kivo-test-pass", "dir\\b.bin", false, false, true,
     RunEvents({"Progress"}), true},
    {"SlashesWorkToo", "files", "kivo-test-pass", "dir/b.bin", false, false, true,
     RunEvents({"Progress"}), true},
    {"WrongPassword", "files", "wrong", "dir\\b.bin", false, false, false,
     RunEvents({"ConnectError"}), false},
    {"MissingShare", "nothing", "kivo-test-pass", "dir\\b.bin", false, false, false,
     RunEvents({"ConnectError"}), false},
    {"MissingFileOnTheShare", "files", "kivo-test-pass", "dir\\none.bin", false, false, false,
     RunEvents({"Error 1", "ErrorInfo 1 Cannot open source file {unc}\\dir\\none.bin"}), false},
    {"FailingDisconnectFailsTheJob", "files", "kivo-test-pass", "dir\\b.bin", true, false, false,
     RunEvents({"Progress", "ConnectError"}), true},
    {"ShareFileIntoItsOwnFolder", "files", "kivo-test-pass", "dir\\b.bin", false, true, false,
     RunEvents({"Error 0", "ErrorInfo 0 Cannot copy identical files {unc}\\dir\\b.bin"}), false},
};
// clang-format on

class ShareCopy : public FileCopyBase, public ::testing::TestWithParam<TShareRow> {
protected:
    test::TTempDir Dst;
};

TEST_P(ShareCopy, Row) {
    const TShareRow& R = GetParam();
    if (!Samba().Available()) GTEST_SKIP() << Samba().Why();
    const std::string Folder = Samba().ShareDir() + "/dir";
    CreateDir(Folder);
    const std::string Source = test::Pattern(100000);
    test::WriteFile(Folder + "/b.bin", Source);
    const std::string Host = "\\\\127.0.0.1:" + std::to_string(Samba().Port()) + "\\" + R.Share;

    TWebCopyItem* It = W.Items()->Add();
    It->SetProtocol(wpFile);
    It->SetFTPHost(Host);
    It->SetFTPUserID(test::SambaUser);
    It->SetFTPPassword(R.Password);
    It->SetURL(R.File);
    It->SetTargetDir(R.IntoShareFolder ? Folder : Dst.Path());
    if (R.DisconnectEarly)
        W.OnCopyProgress = [Prev = W.OnCopyProgress, Host](TWebCopy* S, int32_t N, uint32_t Size,
                                                           uint32_t Total) {
            Prev(S, N, Size, Total);
            WNetCancelConnection2W(Host, 0, true);
        };
    W.Execute();

    EXPECT_EQ(It->Success(), R.Success);
    EXPECT_EQ(Log.Lines, Events(R.Events, {{"unc", Host}}));
    ExpectFolder(Dst.Path(), R.Written ? TFolderContent{{"b.bin", SourceBytes}} : TFolderContent{},
                 Source);
    EXPECT_EQ(test::ReadFile(Folder + "/b.bin"), Source);
    // The job left no connection behind.
    EXPECT_EQ(WNetCancelConnection2W(Host, 0, true), ERROR_NOT_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Samba, ShareCopy, ::testing::ValuesIn(ShareRows),
                         [](const auto& I) { return std::string(I.param.Name); });

// ---------------------------------------------------------------------------
// kivo-webcopy

struct TToolRow {
    const char* Name;
    std::vector<std::string> Args; // with {src}, {dst}, {port}
    int Status;
    std::string Written; // the file in {dst} that holds the source; "" none
    std::string Err;
    bool NeedsShare = false;
};

std::ostream& operator<<(std::ostream& O, const TToolRow& R) {
    return O << R.Name;
}

const std::string Unc = "\\\\127.0.0.1:{port}\\files\\dir\\b.bin";

// clang-format off
const TToolRow ToolRows[] = {
    {"GetFileUrl", {"get", "file://{src}/a.bin", "-d", "{dst}", "-q"}, 0, "a.bin", ""},
    {"GetPlainPathWithName", {"get", "{src}/a.bin", "-d", "{dst}", "-o", "b.bin"}, 0, "b.bin", ""},
    {"PutIntoFileUrlFolder", {"put", "{src}/a.bin", "file://{dst}/"}, 0, "a.bin", ""},
    {"PutIntoPlainFolder", {"put", "{src}/a.bin", "{dst}/"}, 0, "a.bin", ""},
    {"GetMissingFile", {"get", "{src}/none.bin", "-d", "{dst}"}, 1, "",
     "kivo-webcopy: {src}/none.bin: error 1: Cannot open source file {src}/none.bin\n"},
    {"GetSmbUrl", {"get", "smb://kivotest:kivo-test-pass@127.0.0.1:{port}/files/dir/b.bin",
     "-d", "{dst}"}, 0, "b.bin", "", true},
    {"GetUncPathWithUser", {"get", Unc, "-d", "{dst}", "--user", "kivotest", "--password",
     "kivo-test-pass"}, 0, "b.bin", "", true},
    {"GetUncPathWrongPassword", {"get", Unc, "-d", "{dst}", "--user", "kivotest", "--password",
     "nope"}, 1, "", "kivo-webcopy: " + Unc + ": cannot connect\n", true},
};
// clang-format on

class FileCopyTool : public ::testing::TestWithParam<TToolRow> {};

TEST_P(FileCopyTool, Row) {
    const TToolRow& R = GetParam();
    test::TTempDir Src, Dst;
    std::string Source = test::Pattern(50000);
    std::string Port;
    if (R.NeedsShare) {
        if (!Samba().Available()) GTEST_SKIP() << Samba().Why();
        Port = std::to_string(Samba().Port());
        CreateDir(Samba().ShareDir() + "/dir");
        test::WriteFile(Samba().ShareDir() + "/dir/b.bin", Source);
    } else {
        test::WriteFile(Src / "a.bin", Source);
    }
    const std::map<std::string, std::string> Values = {
        {"src", Src.Path()}, {"dst", Dst.Path()}, {"port", Port}};
    std::vector<std::string> Args;
    for (const auto& A : R.Args)
        Args.push_back(Fill(A, Values));
    test::TRun Run = test::RunProgram(KIVO_WEBCOPY_TOOL, Args);
    EXPECT_EQ(Run.Status, R.Status) << Run.Err;
    EXPECT_EQ(Run.Err, Fill(R.Err, Values));
    ExpectFolder(Dst.Path(),
                 R.Written.empty() ? TFolderContent{} : TFolderContent{{R.Written, SourceBytes}},
                 Source);
}

INSTANTIATE_TEST_SUITE_P(Tool, FileCopyTool, ::testing::ValuesIn(ToolRows),
                         [](const auto& I) { return std::string(I.param.Name); });

} // namespace
