// kivo-webcopy: runs web copy jobs from the command line.
//
//   kivo-webcopy get URL... [-d DIR] [-o NAME] [--newer-than DATE | --newer-than-file FILE]
//                           [--user U] [--password P] [--ask-login]
//   kivo-webcopy put FILE URL [--method PUT|POST]
//   kivo-webcopy get sftp://USER@HOST[:PORT]/PATH... [-d DIR] [-o NAME] [--newer-than ...]
//   kivo-webcopy put FILE sftp://USER@HOST[:PORT]/DIR/[NAME]
//   kivo-webcopy list sftp://USER@HOST[:PORT]/DIR/[PATTERN]
//   kivo-webcopy delete sftp://USER@HOST[:PORT]/DIR/NAME
//   kivo-webcopy list ftp://HOST/DIR/[PATTERN]
//   kivo-webcopy delete ftp://HOST/DIR/NAME
//   kivo-webcopy -j JOBFILE
//
// A URL may also name a file: file:///path, a plain path, or a file on a
// network share (smb://[user[:password]@]host[:port]/share/path or
// \\host\share\path); "put FILE file:///dir/" and "put FILE DIR/" copy FILE into
// that folder.
//
// ftp:// URLs may carry "user:password@" and a port; a "*" or "?" in the
// name of a get URL or of a put FILE makes a multi-file job. --active asks
// for active FTP data connections (passive is the default).
//
// Options may stand anywhere on the line, the way getopt reads them
// (combined short flags, attached values, --opt=value, "--" ends them);
// "-o -" writes the body to standard output, "-j -" reads jobs from
// standard input. Progress and messages go to standard error.
//
// Exit status: 0 when every job succeeded, 1 otherwise, 3 when no job found
// anything newer (and nothing failed), 2 for a usage error.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/NetShare.h"
#include "platform/Terminal.h"
#include "runtime/Application.h"
#include "runtime/DateTime.h"
#include "runtime/SysUtils.h"
#include "runtime/Text.h"
#include "tools/ToolOptions.h"
#include "webcopy/Webcopy.h"

using namespace kivo;
using namespace kivo::webcopy;
using namespace kivo::tools;

namespace {

constexpr const char* ProgramVersion = "1.0.0";

const char* const Usage =
    "usage: kivo-webcopy get URL... [-d DIR] [-o NAME] [--newer-than DATE | --newer-than-file "
    "FILE]\n"
    "                               [--user U] [--password P] [--ask-login]\n"
    "       kivo-webcopy put FILE URL [--method PUT|POST]\n"
    "       kivo-webcopy get sftp://USER@HOST[:PORT]/PATH... [-d DIR] [-o NAME] [--newer-than "
    "...]\n"
    "       kivo-webcopy put FILE sftp://USER@HOST[:PORT]/DIR/[NAME]\n"
    "       kivo-webcopy list sftp://USER@HOST[:PORT]/DIR/[PATTERN]   (PATTERN such as *.txt)\n"
    "       kivo-webcopy delete sftp://USER@HOST[:PORT]/DIR/NAME\n"
    "       kivo-webcopy list ftp://[USER[:PASSWORD]@]HOST[:PORT]/DIR/[PATTERN]\n"
    "       kivo-webcopy delete ftp://[USER[:PASSWORD]@]HOST[:PORT]/DIR/NAME\n"
    "ftp:// URLs also work with get (a * or ? in the name fetches every match) and put\n"
    "(a * or ? in FILE sends every match; a URL ending in / keeps the local name);\n"
    "--user/--password log in, --active uses active data connections (default passive)\n"
    "       kivo-webcopy -j JOBFILE      (one \"get ...\" or \"put ...\" line per job)\n"
    "sftp options: --password P (else asked on the terminal; empty: the SSH agent and\n"
    "              ~/.ssh/id_ed25519, id_ecdsa, id_rsa), --strict-host-key (refuse hosts\n"
    "              ~/.ssh/known_hosts does not list), --known-hosts FILE\n"
    "a URL may name a file: file:///PATH, a plain PATH, or on a share\n"
    "  smb://[user[:password]@]host[:port]/share/path or \\\\host[:port]\\share\\path "
    "(--user, --password);\n"
    "  put FILE file:///DIR/ and put FILE DIR/ copy FILE into DIR\n"
    "options for every run: -q/--quiet (no progress display), --timeout SECONDS,\n"
    "  --cacert FILE (trust the certificates in FILE), -k/--insecure (no TLS check)\n"
    "-o - writes the body to standard output; -j - reads jobs from standard input;\n"
    "--user U without --password asks for the password on the terminal;\n"
    "http(s) put takes --user/--password or user:password@ in the URL\n"
    "options: -qo NAME, -dDIR, --directory=DIR, -- ends the options;\n"
    "  -d/--directory, -o/--output, -u/--user, -j/--jobs, -h/--help, --version\n"
    "DATE is YYYY-MM-DD or \"YYYY-MM-DD hh:mm:ss\", local time.\n"
    "exit status: 0 success, 1 a job failed, 2 usage error, 3 no job had anything newer\n";

struct TUsageError {
    std::string Message;
};

// What an sftp:// URL names.
struct TSftpUrl {
    std::string User, Host, Path;
    int Port = 22;
};

struct TJob {
    std::string Command; // get, put, list, delete
    bool Upload = false;
    TWebCopyProtocol Protocol = wpHttp;
    TSftpUrl Sftp;
    // A copy within the file system: from SourcePath, on the share Host
    // when that is set, into Dir.
    bool File = false;
    std::string Host;
    std::string SourcePath;
    std::string Url;
    std::string Dir;
    std::string Name;
    std::string User, Password;
    bool PasswordGiven = false; // --password, even an empty one
    bool AskLogin = false;
    bool ToStdout = false; // -o -: the body goes to standard output
    bool NewerOnly = false;
    TDateTime NewerThan = 0;
    TWebCopyHTTPCommand Method = hcPut;
};

struct TOptions {
    bool Quiet = false;
    int Timeout = 0;
    bool StrictHostKey = false;
    std::string KnownHosts;
    bool Active = false; // active FTP data connections
    std::string CaCert;  // certificates to verify TLS servers with
    bool Insecure = false;
};

bool IsFtpUrl(const std::string& Url) {
    return Url.size() > 6 && AsciiLowerCase(Url.substr(0, 6)) == "ftp://";
}

bool ParseDate(const std::string& Text, TDateTime& Value) {
    int Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, S = 0;
    char Sep = 0;
    int N = std::sscanf(Text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &Y, &Mo, &D, &Sep, &H, &Mi, &S);
    if (N == 3 && Text.size() == 10) return TryEncodeDate(Y, Mo, D, Value);
    if (N == 7 && (Sep == ' ' || Sep == 'T') && Text.size() == 19)
        return TryEncodeDateTime(Y, Mo, D, H, Mi, S, 0, Value);
    return false;
}

bool IsSftpUrl(const std::string& Url) {
    return Url.size() > 7 && SameTextAscii(Url.substr(0, 7), "sftp://");
}

// sftp://USER@HOST[:PORT]/PATH, HOST also as [IPv6]; the path is taken as
// it is written.
TSftpUrl ParseSftpUrl(const std::string& Url) {
    const size_t Slash = Url.find('/', 7);
    if (Slash == std::string::npos) throw TUsageError{"no path in " + Url};
    std::string Authority = Url.substr(7, Slash - 7);
    TSftpUrl R;
    R.Path = Url.substr(Slash);
    const size_t At = Authority.rfind('@');
    if (At == std::string::npos || At == 0) throw TUsageError{"no user name in " + Url};
    R.User = Authority.substr(0, At);
    Authority.erase(0, At + 1);
    size_t Colon = std::string::npos;
    if (!Authority.empty() && Authority[0] == '[') {
        const size_t Close = Authority.find(']');
        if (Close == std::string::npos) throw TUsageError{"bad host in " + Url};
        R.Host = Authority.substr(1, Close - 1);
        if (Close + 1 < Authority.size()) Colon = Close + 1;
    } else {
        Colon = Authority.find(':');
        R.Host = Authority.substr(0, Colon);
    }
    if (Colon != std::string::npos) {
        if (Authority[Colon] != ':') throw TUsageError{"bad host in " + Url};
        const std::string Port = Authority.substr(Colon + 1);
        char* End = nullptr;
        const long Value = std::strtol(Port.c_str(), &End, 10);
        if (Port.empty() || *End != '\0' || Value < 1 || Value > 65535)
            throw TUsageError{"bad port in " + Url};
        R.Port = static_cast<int>(Value);
    }
    if (R.Host.empty()) throw TUsageError{"no host in " + Url};
    return R;
}

// The job of a "list" or "delete" command.
TJob ListOrDeleteJob(const std::string& Command, const std::vector<std::string>& Positional) {
    if (Positional.size() != 1) throw TUsageError{Command + " needs one URL"};
    if (!IsSftpUrl(Positional[0])) throw TUsageError{Command + " needs an sftp:// URL"};
    TJob J;
    J.Url = Positional[0];
    J.Sftp = ParseSftpUrl(J.Url);
    J.Protocol = Command == "list" ? wpSftpList : wpSftpDelete;
    return J;
}

// ---------------------------------------------------------------------------
// File copies

// Whether Url names something in the file system rather than on a server.
bool IsFileUrl(const std::string& Url) {
    return StartsText("file://", Url) || StartsText("smb://", Url) || IsUncPath(Url) ||
           Url.find("://") == std::string::npos;
}

// Splits "host[:port]/share/path" (user information already removed) or
// "\\host\share\path" into the share's UNC name and the path inside it.
void SplitShare(const std::string& Text, size_t Start, std::string& Host, std::string& Path) {
    auto Next = [&]() {
        size_t End = Text.find_first_of("/\\", Start);
        if (End == std::string::npos) End = Text.size();
        std::string Part = Text.substr(Start, End - Start);
        Start = End < Text.size() ? End + 1 : End;
        return Part;
    };
    const std::string Server = Next();
    const std::string Share = Next();
    if (Server.empty() || Share.empty()) throw TUsageError{"not a share path: " + Text};
    Host = "\\\\" + Server + "\\" + Share;
    Path = Text.substr(Start);
}

// Makes J a file copy of its URL: a share's file (smb:// or a UNC name,
// with credentials from the URL or --user/--password) or a local one.
void MakeFileCopy(TJob& J) {
    J.File = true;
    J.SourcePath = J.Url;
    if (StartsText("smb://", J.Url)) {
        std::string Rest = J.Url.substr(6);
        const size_t Slash = Rest.find('/');
        const size_t At = Rest.substr(0, Slash).rfind('@');
        if (At != std::string::npos) {
            const std::string UserInfo = Rest.substr(0, At);
            const size_t Colon = UserInfo.find(':');
            J.User = UserInfo.substr(0, Colon);
            if (Colon != std::string::npos) {
                J.Password = UserInfo.substr(Colon + 1);
                J.PasswordGiven = true;
            }
            Rest.erase(0, At + 1);
        }
        SplitShare(Rest, 0, J.Host, J.SourcePath);
    } else if (IsUncPath(J.Url)) {
        SplitShare(J.Url, 2, J.Host, J.SourcePath);
    }
}

// "put FILE file:///dir/" or "put FILE DIR/": FILE copied into the folder.
TJob FilePut(const TJob& Proto, const std::string& File, const std::string& Folder) {
    if (StartsText("smb://", Folder) || IsUncPath(Folder))
        throw TUsageError{"files are copied from shares, not to them: " + Folder};
    TJob J = Proto;
    J.Upload = false;
    J.File = true;
    J.Url = File;
    J.SourcePath = File;
    J.Dir = StartsText("file://", Folder) ? Folder.substr(7) : Folder;
    return J;
}

void SetFileCopyItem(TWebCopyItem* It, const TJob& J) {
    It->SetProtocol(wpFile);
    It->SetURL(J.SourcePath);
    It->SetTargetDir(J.Dir);
    It->SetTargetFilename(J.Name);
    It->SetFTPHost(J.Host);
    It->SetFTPUserID(J.User);
    It->SetFTPPassword(J.Password);
    It->SetCopyNewerOnly(J.NewerOnly);
    It->SetFileDate(J.NewerThan);
}

// ---------------------------------------------------------------------------

std::string PercentDecode(std::string_view Text);

// "http://user:password@host/..." of a put: the login moves out of the URL
// (--user and --password win over it).
void TakeUrlLogin(TJob& J) {
    const size_t Start = J.Url.find("://");
    if (Start == std::string::npos) return;
    const size_t End = J.Url.find_first_of("/?#", Start + 3);
    const size_t At = J.Url.substr(0, End).rfind('@');
    if (At == std::string::npos || At < Start) return;
    const std::string Login = J.Url.substr(Start + 3, At - Start - 3);
    const size_t Colon = Login.find(':');
    if (J.User.empty()) J.User = PercentDecode(Login.substr(0, Colon));
    if (!J.PasswordGiven && Colon != std::string::npos) {
        J.Password = PercentDecode(Login.substr(Colon + 1));
        J.PasswordGiven = true;
    }
    J.Url.erase(Start + 3, At - Start - 2);
}

// The options of the command line and of job file lines.
enum TOptionId {
    oiDir,
    oiName,
    oiNewerThan,
    oiNewerThanFile,
    oiUser,
    oiPassword,
    oiAskLogin,
    oiMethod,
    oiStrictHostKey,
    oiKnownHosts,
    oiActive,
    oiQuiet,
    oiTimeout,
    oiCaCert,
    oiInsecure,
    oiJobs,
    oiHelp,
    oiVersion,
};

const std::vector<TOptionSpec> OptionSpecs = {
    {'d', "directory", true, oiDir},
    {'o', "output", true, oiName},
    {0, "newer-than", true, oiNewerThan},
    {0, "newer-than-file", true, oiNewerThanFile},
    {'u', "user", true, oiUser},
    {0, "password", true, oiPassword},
    {0, "ask-login", false, oiAskLogin},
    {0, "method", true, oiMethod},
    {0, "strict-host-key", false, oiStrictHostKey},
    {0, "known-hosts", true, oiKnownHosts},
    {0, "active", false, oiActive},
    {'q', "quiet", false, oiQuiet},
    {0, "timeout", true, oiTimeout},
    {0, "cacert", true, oiCaCert},
    {'k', "insecure", false, oiInsecure},
    {'j', "jobs", true, oiJobs},
    {'h', "help", false, oiHelp},
    {0, "version", false, oiVersion},
};

// What the command line asks for besides its jobs.
struct TCommandLine {
    bool Help = false, Version = false;
    std::string JobSource; // -j: a job file, or "-" for standard input
};

// Reads the options and operands of one command ("get ...", "put ...",
// "list ...", "delete ..."), of the whole command line when Line is given.
class TCommandParser {
public:
    TCommandParser(std::vector<TJob>& Jobs, TOptions& Opt, TCommandLine* Line)
        : FJobs(Jobs), FOpt(Opt), FLine(Line) {}

    void Parse(std::vector<std::string> Args) {
        TOptionReader Reader(OptionSpecs, std::move(Args));
        int Id = 0;
        std::string Value;
        for (TOptionKind Kind; (Kind = Reader.Next(Id, Value)) != okEnd;) {
            if (Kind == okError) throw TUsageError{Value};
            if (Kind == okOperand)
                Operand(Value);
            else
                Option(Id, Value);
        }
        Finish();
    }

private:
    void Operand(const std::string& Value) {
        if (FCommand.empty()) {
            FCommand = Value;
            if (FCommand != "get" && FCommand != "put" && FCommand != "list" &&
                FCommand != "delete")
                throw TUsageError{"unknown command: " + FCommand};
            return;
        }
        // The time of "--newer-than 2024-01-02 10:00:00" as a word of its own.
        if (FDateOnly && Value.size() == 8 && Value[2] == ':' && FDateText.size() == 10) {
            FDateOnly = false;
            SetNewerThan(FDateText + " " + Value);
            return;
        }
        FDateOnly = false;
        FPositional.push_back(Value);
    }

    void SetNewerThan(const std::string& Text) {
        if (!ParseDate(Text, FProto.NewerThan)) throw TUsageError{"not a date: " + Text};
        FDateText = Text;
    }

    void Option(int Id, const std::string& Value) {
        FDateOnly = false;
        switch (Id) {
        case oiDir: JobOption(FProto.Dir, Value); break;
        case oiName: JobOption(FProto.Name, Value); break;
        case oiUser: JobOption(FProto.User, Value); break;
        case oiPassword:
            JobOption(FProto.Password, Value);
            FProto.PasswordGiven = true;
            break;
        case oiAskLogin: FProto.AskLogin = FJobOptions = true; break;
        case oiNewerThan:
        case oiNewerThanFile: NewerOption(Id, Value); break;
        case oiMethod: MethodOption(Value); break;
        case oiStrictHostKey: FOpt.StrictHostKey = true; break;
        case oiKnownHosts: FOpt.KnownHosts = Value; break;
        case oiActive: FOpt.Active = true; break;
        case oiQuiet: FOpt.Quiet = true; break;
        case oiTimeout: TimeoutOption(Value); break;
        case oiCaCert: FOpt.CaCert = Value; break;
        case oiInsecure: FOpt.Insecure = true; break;
        default: LineOption(Id, Value); break;
        }
    }

    void JobOption(std::string& Field, const std::string& Value) {
        Field = Value;
        FJobOptions = true;
    }

    void NewerOption(int Id, const std::string& Value) {
        if (FProto.NewerOnly) throw TUsageError{"give --newer-than or --newer-than-file once"};
        FProto.NewerOnly = FJobOptions = true;
        if (Id == oiNewerThan) {
            SetNewerThan(Value);
            FDateOnly = Value.size() == 10;
            return;
        }
        TDateTime T = 0;
        if (!FileGetLastWriteTime(Value, T))
            throw TUsageError{"--newer-than-file: cannot read the date of " + Value};
        FProto.NewerThan = T;
    }

    void MethodOption(const std::string& Value) {
        const std::string M = AsciiUpperCase(Value);
        if (M == "PUT")
            FProto.Method = hcPut;
        else if (M == "POST")
            FProto.Method = hcPost;
        else
            throw TUsageError{"--method is PUT or POST"};
        FMethodGiven = FJobOptions = true;
    }

    void TimeoutOption(const std::string& V) {
        char* End = nullptr;
        const long T = std::strtol(V.c_str(), &End, 10);
        if (End == V.c_str() || *End != '\0' || T < 0 || T > 86400)
            throw TUsageError{"bad --timeout: " + V};
        FOpt.Timeout = static_cast<int>(T);
    }

    // Options of the command line itself, not of a job file's line.
    void LineOption(int Id, const std::string& Value) {
        if (FLine == nullptr)
            throw TUsageError{"-j, --help and --version belong on the command line"};
        if (Id == oiJobs) FLine->JobSource = Value;
        if (Id == oiHelp) FLine->Help = true;
        if (Id == oiVersion) FLine->Version = true;
    }

    void Finish() {
        if (FLine != nullptr && (FLine->Help || FLine->Version)) return;
        if (FLine != nullptr && !FLine->JobSource.empty()) {
            if (!FCommand.empty()) throw TUsageError{"unexpected argument beside -j: " + FCommand};
            if (FJobOptions) throw TUsageError{"job options belong in the job file with -j"};
            return;
        }
        if (FCommand.empty()) throw TUsageError{"missing command"};
        FProto.Command = FCommand;
        FProto.Upload = FCommand == "put";
        if (FCommand != "get" &&
            (!FProto.Dir.empty() || !FProto.Name.empty() || FProto.NewerOnly || FProto.AskLogin))
            throw TUsageError{"-d, -o, --newer-than and --ask-login are options of get"};
        if (FCommand != "put" && FMethodGiven) throw TUsageError{"--method is an option of put"};
        if (FCommand == "list" || FCommand == "delete")
            OtherJob();
        else if (FProto.Upload)
            PutJob();
        else
            GetJobs();
    }

    void OtherJob() {
        if (FPositional.size() == 1 && IsSftpUrl(FPositional[0])) {
            TJob J = ListOrDeleteJob(FCommand, FPositional);
            J.Password = FProto.Password;
            J.PasswordGiven = FProto.PasswordGiven;
            FJobs.push_back(J);
            return;
        }
        if (FPositional.size() != 1 || !IsFtpUrl(FPositional[0]))
            throw TUsageError{FCommand + " needs one ftp:// URL or sftp:// URL"};
        TJob J = FProto;
        J.Url = FPositional[0];
        FJobs.push_back(J);
    }

    void PutJob() {
        if (FPositional.size() != 2) throw TUsageError{"put needs FILE and URL"};
        if (IsFileUrl(FPositional[1])) {
            FJobs.push_back(FilePut(FProto, FPositional[0], FPositional[1]));
            return;
        }
        TJob J = FProto;
        J.Dir = ExtractFileDir(FPositional[0]);
        J.Name = ExtractFileName(FPositional[0]);
        if (J.Name.empty()) throw TUsageError{"not a file: " + FPositional[0]};
        J.Url = FPositional[1];
        if (IsSftpUrl(J.Url)) {
            J.Protocol = wpSftpUpload;
            J.Sftp = ParseSftpUrl(J.Url);
        } else if (!IsFtpUrl(J.Url)) {
            TakeUrlLogin(J);
        }
        FJobs.push_back(J);
    }

    void GetJobs() {
        if (FPositional.empty()) throw TUsageError{"get needs a URL"};
        if (!FProto.Name.empty() && FPositional.size() > 1)
            throw TUsageError{"-o names the file of one URL only"};
        for (const std::string& Url : FPositional) {
            TJob J = FProto;
            J.Url = Url;
            J.ToStdout = J.Name == "-";
            if (J.ToStdout) J.Name.clear();
            if (IsSftpUrl(Url)) {
                J.Protocol = wpSftp;
                J.Sftp = ParseSftpUrl(Url);
            } else if (IsFileUrl(Url)) {
                MakeFileCopy(J);
            }
            FJobs.push_back(J);
        }
    }

    std::vector<TJob>& FJobs;
    TOptions& FOpt;
    TCommandLine* FLine;
    TJob FProto;
    std::string FCommand;
    std::vector<std::string> FPositional;
    std::string FDateText;
    bool FDateOnly = false; // the last option was a date without a time
    bool FJobOptions = false;
    bool FMethodGiven = false;
};

// Reads jobs, one "get ..." / "put ..." line each, from a file or, for "-",
// from standard input.
void ParseJobFile(const std::string& Path, std::vector<TJob>& Jobs, TOptions& Opt) {
    std::ifstream File;
    if (Path != "-") {
        File.open(Path);
        if (!File) throw TUsageError{"cannot read job file " + Path};
    }
    std::istream& In = Path == "-" ? std::cin : File;
    const std::string Name = Path == "-" ? "standard input" : Path;
    std::string Line;
    int Number = 0;
    while (std::getline(In, Line)) {
        ++Number;
        std::string T = Trim(Line);
        if (T.empty() || T[0] == '#') continue;
        try {
            TCommandParser(Jobs, Opt, nullptr).Parse(SplitCommandLine(T));
        } catch (const TUsageError& E) {
            throw TUsageError{Name + ":" + std::to_string(Number) + ": " + E.Message};
        }
    }
    if (Jobs.empty()) throw TUsageError{"no jobs in " + Name};
}

// ---------------------------------------------------------------------------
// The terminal view of the progress dialog: caption, file line, bar, size,
// rate and time left, redrawn in place at most ten times a second.

int TerminalWidth() {
    const int Columns = TerminalColumns(ssError, 80);
    return Columns > 20 ? Columns : 80;
}

// Keeps the text within Width columns (one column per code point),
// dropping the middle of a long path-like text.
std::string FitText(const std::string& Text, size_t Width) {
    std::u16string W = Utf8ToUtf16(Text);
    if (W.size() <= Width) return Text;
    if (Width < 8) return Utf16ToUtf8(W.substr(0, Width));
    size_t Tail = Width / 2;
    size_t Head = Width - Tail - 3;
    return Utf16ToUtf8(W.substr(0, Head)) + "..." + Utf16ToUtf8(W.substr(W.size() - Tail));
}

class TTerminalView;
TTerminalView* CurrentView = nullptr; // the view on the terminal, while there is one

class TTerminalView : public IFormView {
public:
    explicit TTerminalView(TForm& AForm) : FForm(AForm) {}
    ~TTerminalView() override {
        Finish();
        if (CurrentView == this) CurrentView = nullptr;
    }
    void Shown() override { Draw(); }
    void Hidden() override { Finish(); }
    void BringToTop() override {}

    // Called by the message pump: redraws when the state changed and the
    // last drawing is old enough.
    void Tick() {
        if (FFinished || FForm.ChangeCount() == FDrawnCount) return;
        uint64_t Now = GetTickCount64();
        if (Now - FLastDraw < 100) return;
        Draw();
    }

private:
    void Finish() {
        if (FFinished) return;
        Draw();
        FFinished = true;
    }

    void Draw() {
        FLastDraw = GetTickCount64();
        FDrawnCount = FForm.ChangeCount();
        const int Width = TerminalWidth() - 1;
        std::vector<std::string> Lines;
        Lines.push_back(FitText(FForm.Caption(), static_cast<size_t>(Width)));
        auto Label = [&](const char* Name) {
            auto* L = static_cast<TLabel*>(FForm.FindControl(Name));
            if (L != nullptr && L->Visible())
                Lines.push_back(FitText(L->Caption(), static_cast<size_t>(Width)));
        };
        Label("FileLabel");
        if (auto* Bar = static_cast<TProgressBar*>(FForm.FindControl("ProgressBar"))) {
            const int Cells = std::max(10, std::min(Width - 8, 50));
            std::string Text = "[";
            if (Bar->Style() == pbstMarquee) {
                int Pos = static_cast<int>((FLastDraw / 100) % static_cast<uint64_t>(Cells));
                for (int I = 0; I < Cells; ++I)
                    Text += (I >= Pos && I < Pos + 5) ? '#' : '.';
                Text += "]";
            } else {
                int Filled = Bar->Position() * Cells / 100;
                for (int I = 0; I < Cells; ++I)
                    Text += I < Filled ? '#' : '.';
                Text += "] " + std::to_string(Bar->Position()) + "%";
            }
            Lines.push_back(Text);
        }
        Label("SizeLabel");
        Label("RateLabel");
        Label("TimeLabel");
        Label("ElapsedTimeLabel");

        std::string Out;
        if (FDrawnLines > 0) Out += "\x1b[" + std::to_string(FDrawnLines) + "F";
        for (const std::string& L : Lines)
            Out += "\x1b[2K" + L + "\n";
        for (int I = static_cast<int>(Lines.size()); I < FDrawnLines; ++I)
            Out += "\x1b[2K\n";
        FDrawnLines = std::max(FDrawnLines, static_cast<int>(Lines.size()));
        std::fwrite(Out.data(), 1, Out.size(), stderr);
        std::fflush(stderr);
    }

public:
    // Removes the drawn block, so a message takes its place; the next tick
    // draws it again below the message.
    void Clear() {
        if (FDrawnLines == 0) return;
        std::string Out = "\x1b[" + std::to_string(FDrawnLines) + "F\x1b[J";
        std::fwrite(Out.data(), 1, Out.size(), stderr);
        FDrawnLines = 0;
        FDrawnCount = UINT64_MAX;
    }

private:
    TForm& FForm;
    uint64_t FLastDraw = 0;
    uint64_t FDrawnCount = UINT64_MAX;
    int FDrawnLines = 0;
    bool FFinished = false;
};

// One message line on standard error, "kivo-webcopy: " + Text, with the
// progress display cleared first so it never hides the message.
void Say(const std::string& Text) {
    if (CurrentView != nullptr) CurrentView->Clear();
    std::fprintf(stderr, "kivo-webcopy: %s\n", Text.c_str());
    std::fflush(stderr);
}

// The terminal prompt that stands in for the login dialog. A user name cut
// short by the end of input still counts; an empty one cancels.
bool TerminalLogin(const std::string& Caption, std::string& User, std::string& Password) {
    TTerminal Terminal;
    if (!Terminal.Available()) {
        Say(Caption + ": a login is needed, but there is no terminal to ask on");
        return false;
    }
    if (CurrentView != nullptr) CurrentView->Clear();
    std::string U, P;
    if (!Terminal.ReadLine("\n" + Caption + "\nUser name: ", U, true) && U.empty()) return false;
    Terminal.ReadLine("Password: ", P, false);
    if (U.empty()) return false;
    User = U;
    Password = P;
    return true;
}

// ---------------------------------------------------------------------------
// sftp:// jobs

bool IsSftpJob(const TJob& J) {
    return J.Protocol >= wpSftp;
}

// An sftp job without --password asks for one on the terminal, once per user
// and host; without a terminal, or when the answer is empty, the job logs in
// with the SSH agent or the user's key files.
void AskSftpPasswords(std::vector<TJob>& Jobs) {
    std::vector<std::pair<std::string, std::string>> Asked; // user@host, password
    TTerminal Terminal;
    for (TJob& J : Jobs) {
        if (!IsSftpJob(J) || !J.Password.empty() || !Terminal.Available()) continue;
        const std::string Who = J.Sftp.User + "@" + J.Sftp.Host;
        auto Known =
            std::find_if(Asked.begin(), Asked.end(), [&](const auto& A) { return A.first == Who; });
        if (Known == Asked.end()) {
            std::string Password;
            Terminal.ReadLine("Password for " + Who + " (empty: keys): ", Password, false);
            Known = Asked.insert(Asked.end(), {Who, Password});
        }
        J.Password = Known->second;
    }
}

// The remote folder of a path ("/a/b/" of "/a/b/c"), and its last part.
void SplitRemotePath(const std::string& Path, std::string& Folder, std::string& Name) {
    const size_t Slash = Path.rfind('/');
    Folder = Path.substr(0, Slash + 1);
    Name = Path.substr(Slash + 1);
}

void AddSftpItem(TWebCopy& W, const TJob& J) {
    TWebCopyItem* It = W.Items()->Add();
    It->SetProtocol(J.Protocol);
    It->SetFTPHost(J.Sftp.Host);
    It->SetFTPPort(J.Sftp.Port);
    It->SetFTPUserID(J.Sftp.User);
    It->SetFTPPassword(J.Password);
    if (J.Protocol == wpSftpUpload) {
        // put FILE sftp://.../DIR/[NAME]
        std::string Folder, Name;
        SplitRemotePath(J.Sftp.Path, Folder, Name);
        It->SetURL(JoinPath(J.Dir, J.Name));
        It->SetTargetDir(Folder.size() > 1 ? Folder.substr(0, Folder.size() - 1) : Folder);
        It->SetTargetFilename(Name);
        return;
    }
    It->SetURL(J.Sftp.Path);
    if (J.Protocol == wpSftp) {
        It->SetTargetDir(J.Dir);
        It->SetTargetFilename(J.Name);
        It->SetCopyNewerOnly(J.NewerOnly);
        It->SetFileDate(J.NewerThan);
    }
}

// ---------------------------------------------------------------------------
// ftp:// jobs

// The %XX escapes of an ftp:// URL (either case of hexadecimal digits).
std::string PercentDecode(std::string_view Text) {
    auto Hex = [](char C) {
        if (C >= '0' && C <= '9') return C - '0';
        if (C >= 'a' && C <= 'f') return C - 'a' + 10;
        if (C >= 'A' && C <= 'F') return C - 'A' + 10;
        return -1;
    };
    std::string Out;
    for (size_t I = 0; I < Text.size(); ++I) {
        if (Text[I] == '%' && I + 2 < Text.size() && Hex(Text[I + 1]) >= 0 &&
            Hex(Text[I + 2]) >= 0) {
            Out += static_cast<char>(Hex(Text[I + 1]) * 16 + Hex(Text[I + 2]));
            I += 2;
        } else {
            Out += Text[I];
        }
    }
    return Out;
}

struct TFtpUrl {
    std::string User, Password, Host;
    int Port = 21;
    std::string Dir;  // relative to the login folder ("/..." absolute), with a trailing "/"
    std::string Name; // after the last "/"
};

// ftp://[user[:password]@]host[:port]/path
TFtpUrl ParseFtpUrl(const std::string& Url) {
    TFtpUrl Out;
    std::string Rest = Url.substr(6);
    const size_t Slash = Rest.find('/');
    std::string Authority = Rest.substr(0, Slash);
    const std::string Path = Slash == std::string::npos ? std::string() : Rest.substr(Slash + 1);
    const size_t At = Authority.rfind('@');
    if (At != std::string::npos) {
        const std::string Login = Authority.substr(0, At);
        const size_t Colon = Login.find(':');
        Out.User = PercentDecode(Login.substr(0, Colon));
        if (Colon != std::string::npos) Out.Password = PercentDecode(Login.substr(Colon + 1));
        Authority.erase(0, At + 1);
    }
    std::string PortText;
    if (!Authority.empty() && Authority[0] == '[') {
        const size_t Close = Authority.find(']');
        if (Close == std::string::npos) throw TUsageError{"bad host in " + URLWithoutUserInfo(Url)};
        Out.Host = Authority.substr(1, Close - 1);
        if (Close + 1 < Authority.size() && Authority[Close + 1] == ':')
            PortText = Authority.substr(Close + 2);
    } else {
        const size_t Colon = Authority.find(':');
        Out.Host = Authority.substr(0, Colon);
        if (Colon != std::string::npos) PortText = Authority.substr(Colon + 1);
    }
    if (Out.Host.empty()) throw TUsageError{"no host in " + URLWithoutUserInfo(Url)};
    if (!PortText.empty()) {
        char* End = nullptr;
        const long Port = std::strtol(PortText.c_str(), &End, 10);
        if (*End != '\0' || Port < 1 || Port > 65535) throw TUsageError{"bad port: " + PortText};
        Out.Port = static_cast<int>(Port);
    }
    const std::string Decoded = PercentDecode(Path);
    const size_t Last = Decoded.rfind('/');
    Out.Dir = Last == std::string::npos ? std::string() : Decoded.substr(0, Last + 1);
    Out.Name = Last == std::string::npos ? Decoded : Decoded.substr(Last + 1);
    return Out;
}

bool HasWildcard(const std::string& Name) {
    return Name.find_first_of("*?") != std::string::npos;
}

// Fills the item of an ftp:// job.
void SetupFtpItem(const TJob& J, TWebCopyItem* It) {
    const TFtpUrl U = ParseFtpUrl(J.Url);
    It->SetFTPHost(U.Host);
    It->SetFTPPort(U.Port);
    It->SetFTPUserID(J.User.empty() ? U.User : J.User);
    It->SetFTPPassword(J.Password.empty() ? U.Password : J.Password);
    It->SetDisplayURL(URLWithoutUserInfo(J.Url));
    It->SetTargetFilename(std::string());
    if (J.Command == "get") {
        if (U.Name.empty()) throw TUsageError{"no file named in " + URLWithoutUserInfo(J.Url)};
        if (HasWildcard(U.Name) && !J.Name.empty())
            throw TUsageError{"-o names one file, not a pattern"};
        It->SetProtocol(HasWildcard(U.Name) ? wpMultiFtp : wpFtp);
        It->SetURL(U.Dir + U.Name);
        It->SetTargetDir(J.Dir);
        It->SetTargetFilename(J.Name);
    } else if (J.Command == "put") {
        It->SetProtocol(HasWildcard(J.Name) ? wpMultiFtpUpload : wpFtpUpload);
        It->SetURL(J.Dir.empty() ? J.Name : JoinPath(J.Dir, J.Name));
        It->SetTargetDir(U.Dir);
        if (!HasWildcard(J.Name)) It->SetTargetFilename(U.Name);
    } else if (J.Command == "list") {
        It->SetProtocol(wpFtpList);
        It->SetURL(U.Dir + U.Name);
    } else {
        if (U.Name.empty()) throw TUsageError{"no file named in " + URLWithoutUserInfo(J.Url)};
        It->SetProtocol(wpFtpDelete);
        It->SetURL(U.Name);
        It->SetTargetDir(U.Dir);
        It->SetTargetFilename(U.Name);
    }
}

// The text of an error line: the Internet layer's failures to reach a
// server each get words of their own, the rest keep the engine's text.
std::string ErrorText(int32_t Code, const std::string& Info) {
    switch (static_cast<uint32_t>(Code)) {
    case ERROR_INTERNET_CANNOT_CONNECT: return "connection refused";
    case ERROR_INTERNET_NAME_NOT_RESOLVED: return "unknown host";
    case ERROR_INTERNET_TIMEOUT: return "timed out";
    case ERROR_INTERNET_SEC_CERT_ERRORS:
        return "certificate rejected (--cacert FILE trusts another issuer, --insecure skips "
               "the check)";
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR: return "secure connection failed";
    default: return Info;
    }
}

// A name from a server as it can be shown: control characters and "\" are
// written as \xNN.
std::string SafeName(const std::string& Name) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string Out;
    for (unsigned char C : Name) {
        if (C < 0x20 || C == 0x7F || C == '\\') {
            Out += "\\x";
            Out += Hex[C >> 4];
            Out += Hex[C & 15];
        } else {
            Out += static_cast<char>(C);
        }
    }
    return Out;
}

// One line per entry: type (d or -), size, last-write time as the server
// gave it, name.
void PrintListing(const TWebCopyItem& It) {
    if (It.FileDetails() == nullptr) return;
    for (int I = 0; I < It.FileDetails()->Count(); ++I) {
        const TFileDetailItem* D = It.FileDetails()->Items(I);
        const uint64_t Size = (static_cast<uint64_t>(D->FileSizeHigh()) << 32) | D->FileSizeLow();
        const uint64_t Steps = (static_cast<uint64_t>(D->FileDate().dwHighDateTime) << 32) |
                               D->FileDate().dwLowDateTime;
        std::string When = "-";
        if (Steps != 0)
            When = FormatDateTimeIso(
                UnixToDateTime(static_cast<int64_t>(Steps / 10000000u) - 11644473600ll));
        std::printf("%c %12llu %s %s\n", (D->FileAttributes() & 0x10) != 0 ? 'd' : '-',
                    static_cast<unsigned long long>(Size), When.c_str(),
                    SafeName(D->Filename()).c_str());
    }
}

// Reads the command line into Jobs; an exit status when the run ends here.
int ParseArguments(int Argc, char** Argv, std::vector<TJob>& Jobs, TOptions& Opt) {
    if (Argc < 2) {
        std::fputs(Usage, stderr);
        return 2;
    }
    TCommandLine Line;
    try {
        TCommandParser(Jobs, Opt, &Line).Parse(std::vector<std::string>(Argv + 1, Argv + Argc));
        if (Line.Help) {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (Line.Version) {
            std::printf("kivo-webcopy %s\n", ProgramVersion);
            return 0;
        }
        if (!Line.JobSource.empty()) ParseJobFile(Line.JobSource, Jobs, Opt);
    } catch (const TUsageError& E) {
        std::fprintf(stderr, "kivo-webcopy: %s\n%s", E.Message.c_str(), Usage);
        return 2;
    }
    return -1;
}

// "--user NAME" without "--password" asks for the password on the terminal,
// once per user; sftp jobs ask for theirs on their own.
void AskLoginPasswords(std::vector<TJob>& Jobs) {
    std::vector<std::pair<std::string, std::string>> Asked; // user, password
    TTerminal Terminal;
    for (TJob& J : Jobs) {
        if (IsSftpJob(J) || J.User.empty() || J.PasswordGiven) continue;
        if (!Terminal.Available()) {
            Say("no terminal to ask for the password of " + J.User + " on; give --password");
            continue;
        }
        auto Known = std::find_if(Asked.begin(), Asked.end(),
                                  [&](const auto& A) { return A.first == J.User; });
        if (Known == Asked.end()) {
            std::string Password;
            Terminal.ReadLine("Enter password for user '" + J.User + "': ", Password, false);
            Known = Asked.insert(Asked.end(), {J.User, Password});
        }
        J.Password = Known->second;
        J.PasswordGiven = true;
    }
}

// "-o -": the job downloads into a temporary file that goes to standard
// output afterwards.
void PrepareStdoutJobs(std::vector<TJob>& Jobs) {
    for (TJob& J : Jobs) {
        if (!J.ToStdout) continue;
        const std::string Temp = CreateTempFileName(GetTempDirectory(), "kivo-webcopy-", false);
        J.Dir = ExtractFileDir(Temp);
        J.Name = ExtractFileName(Temp);
    }
}

// Copies the file of a "-o -" job to standard output and removes it.
bool SendToStdout(const TJob& J, bool Copied) {
    const std::string Path = JoinPath(J.Dir, J.Name);
    bool Ok = true;
    if (Copied) {
        std::ifstream In(Path, std::ios::binary);
        char Buffer[65536];
        while (Ok && In) {
            In.read(Buffer, sizeof Buffer);
            const size_t Got = static_cast<size_t>(In.gcount());
            Ok = std::fwrite(Buffer, 1, Got, stdout) == Got;
        }
        Ok = Ok && In.eof() && std::fflush(stdout) == 0;
        if (!Ok) Say(URLWithoutUserInfo(J.Url) + ": cannot write to standard output");
    }
    DeleteFile(Path);
    return Ok;
}

int Run(int Argc, char** Argv) {
    std::vector<TJob> Jobs;
    TOptions Opt;
    if (const int Status = ParseArguments(Argc, Argv, Jobs, Opt); Status >= 0) return Status;

    AskLoginPasswords(Jobs);
    PrepareStdoutJobs(Jobs);
    AskSftpPasswords(Jobs);
    TWebCopy W(nullptr);
    W.SetShowTime(true);
    W.SetTimeout(Opt.Timeout);
    W.SetStrictHostKeyChecking(Opt.StrictHostKey);
    if (!Opt.KnownHosts.empty()) W.SetKnownHostsFile(Opt.KnownHosts);
    W.SetFTPPassive(!Opt.Active);
    W.SetCaFile(Opt.CaCert);
    W.SetInsecure(Opt.Insecure);
    for (const TJob& J : Jobs) {
        if (IsSftpJob(J)) {
            AddSftpItem(W, J);
            continue;
        }
        TWebCopyItem* It = W.Items()->Add();
        It->SetURL(J.Url);
        It->SetTargetDir(J.Dir);
        It->SetTargetFilename(J.Name);
        if (J.File) {
            SetFileCopyItem(It, J);
        } else if (IsFtpUrl(J.Url)) {
            try {
                SetupFtpItem(J, It);
            } catch (const TUsageError& E) {
                std::fprintf(stderr, "kivo-webcopy: %s\n%s", E.Message.c_str(), Usage);
                return 2;
            }
        } else if (J.Upload) {
            It->SetProtocol(wpHttpUpload);
            It->SetHTTPCommand(J.Method);
            It->SetHTTPUserID(J.User);
            It->SetHTTPPassword(J.Password);
        } else {
            It->SetProtocol(wpHttp);
            It->SetHTTPUserID(J.User);
            It->SetHTTPPassword(J.Password);
            It->SetAuthenticate(J.AskLogin ? waAuto : waNever);
            It->SetCopyNewerOnly(J.NewerOnly);
            It->SetFileDate(J.NewerThan);
        }
    }

    // Each failure is one line: the job's URL (without user information) and
    // the engine's code and text. A URL that cannot be opened comes with the
    // layer's error as well, so it needs no line of its own.
    std::string CurrentUrl;
    // A missing file, a refused deletion, and a failure the engine raises no
    // error for get a line as well.
    int LinesOfJob = 0;
    bool DeleteFailed = false;
    W.OnFileStart = [&](TWebCopy*, int32_t Idx) {
        CurrentUrl = URLWithoutUserInfo(Jobs[static_cast<size_t>(Idx)].Url);
        LinesOfJob = 0;
    };
    W.OnErrorInfo = [&](TWebCopy*, int32_t Code, const std::string& Info) {
        Say(CurrentUrl + ": error " + std::to_string(Code) + ": " + ErrorText(Code, Info));
        ++LinesOfJob;
    };
    W.OnURLNotFound = [&](TWebCopy*, const std::string&) {
        if (!IsFtpUrl(CurrentUrl) && !IsSftpUrl(CurrentUrl)) return;
        Say(CurrentUrl + ": not found");
        ++LinesOfJob;
    };
    W.OnRemovedFileFailed = [&](TWebCopy*, int32_t) {
        Say(CurrentUrl + ": cannot delete");
        DeleteFailed = true;
        ++LinesOfJob;
    };
    W.OnFileDone = [&](TWebCopy* S, int32_t Idx) {
        const TWebCopyItem* It = S->Items()->Items(Idx);
        if (!It->Success() && !It->NoNewVersion() && LinesOfJob == 0 && !StopRequested())
            Say(CurrentUrl + ": failed");
        if ((It->Protocol() == wpFtpList || It->Protocol() == wpSftpList) && It->Success())
            PrintListing(*It);
    };
    W.OnConnectError = [&](TWebCopy*) {
        Say(CurrentUrl + ": cannot connect");
        ++LinesOfJob;
    };

    if (!Opt.Quiet && IsTerminal(ssError)) {
        SetFormViewFactory([](TForm& Form) -> std::unique_ptr<IFormView> {
            auto View = std::make_unique<TTerminalView>(Form);
            CurrentView = View.get();
            return View;
        });
    }
    SetLoginHook(TerminalLogin);
    CatchStopRequests(srInterrupt);
    SetMessagePump([&W] {
        if (StopRequested()) W.CancelCopy();
        if (CurrentView != nullptr && W.ProgressForm() != nullptr &&
            W.ProgressForm()->View() == CurrentView)
            CurrentView->Tick();
    });

    try {
        W.Execute();
    } catch (const std::exception& E) {
        Say(CurrentUrl + ": " + E.what());
        return 1;
    }
    bool Failed = DeleteFailed, NothingNewer = false, AnyCopied = false;
    for (int I = 0; I < W.Items()->Count(); ++I) {
        const TWebCopyItem* It = W.Items()->Items(I);
        const bool Copied = It->Success() && !It->NoNewVersion();
        if (It->NoNewVersion())
            NothingNewer = true;
        else if (!It->Success())
            Failed = true;
        AnyCopied = AnyCopied || Copied;
        const TJob& J = Jobs[static_cast<size_t>(I)];
        if (J.ToStdout && !SendToStdout(J, Copied)) Failed = true;
    }
    if (StopRequested()) Say("cancelled");
    // 3 tells a scheduled run that there was nothing new to fetch at all.
    return Failed ? 1 : NothingNewer && !AnyCopied ? 3 : 0;
}

} // namespace

int main(int Argc, char** Argv) {
    SetProgramArguments(Argc, Argv);
    return Run(Argc, Argv);
}
