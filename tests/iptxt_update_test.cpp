// iptxt update against a real nginx on loopback, with TLS from a CA the test makes. Every fault
// of a source or of its server must leave the installed table byte for byte as it was, with no
// stray file beside it or in the state directory.
#include "iptxt_run.h"
#include "test_files.h"

#include <gtest/gtest.h>

extern "C" {
#include <libloc/country.h>
#include <libloc/libloc.h>
#include <libloc/network.h>
#include <libloc/writer.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

const std::filesystem::path iptxt = IPTXT_BINARY;

std::string readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

void writeFile(const std::filesystem::path &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A program started in the background, its output in files; stopped by its id at the end.
class Background final
{
public:
    Background(std::vector<std::string> args, const std::filesystem::path &out,
        const std::vector<std::string> &environment = {})
    {
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            for (const std::string &setting : environment)
                putenv(const_cast<char *>(setting.c_str()));
            std::vector<char *> argv;
            for (std::string &arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Background()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            wait();
        }
    }
    pid_t pid() const { return m_pid; }
    bool running()
    {
        int status = 0;
        if (m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = status;
            m_pid = -1;
        }
        return m_pid > 0;
    }
    int wait()
    {
        if (m_pid > 0) {
            waitpid(m_pid, &m_status, 0);
            m_pid = -1;
        }
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

bool waitFor(
    const std::function<bool()> &done, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A CSV table of count /24 blocks from 10.0.0.0, the first countries[0], the next countries[1]
// and so on, in turn; what import reads as "first,last,CC".
std::string csvTable(std::size_t count, const std::vector<std::string> &countries)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string net = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        text += net + ".0," + net + ".255," + countries[i % countries.size()] + "\n";
    }
    return text;
}

// A location database by libloc's own writer, signed by the private key: a few networks of AU
// and DE. In a child that ends with _exit: libloc 0.9.16's writer never frees its countries.
void writeSignedLibloc(const std::filesystem::path &path, const std::filesystem::path &key,
    const std::vector<std::pair<std::string, std::string>> &networks)
{
    const pid_t child = fork();
    if (child == 0) {
        loc_ctx *ctx = nullptr;
        loc_writer *writer = nullptr;
        FILE *keyFile = std::fopen(key.c_str(), "r");
        if (!keyFile || loc_new(&ctx) != 0 || loc_writer_new(ctx, &writer, keyFile, nullptr) != 0)
            _exit(2);
        loc_writer_set_vendor(writer, "Test vendor");
        loc_writer_set_license(writer, "CC BY-SA 4.0");
        for (const auto &[code, name] : { std::pair { "AU", "Australia" }, { "DE", "Germany" } }) {
            loc_country *country = nullptr;
            if (loc_writer_add_country(writer, &country, code) != 0 || !country)
                _exit(3);
            loc_country_set_name(country, name);
            loc_country_unref(country);
        }
        for (const auto &[network, code] : networks) {
            loc_network *added = nullptr;
            if (loc_writer_add_network(writer, &added, network.c_str()) != 0 || !added
                || loc_network_set_country_code(added, code.c_str()) != 0)
                _exit(4);
            loc_network_unref(added);
        }
        FILE *file
            = std::fopen(path.c_str(), "w+"); // the signature is made from what it reads back
        if (!file || loc_writer_write(writer, file, LOC_DATABASE_VERSION_UNSET) != 0
            || std::fclose(file) != 0)
            _exit(5);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "libloc's writer: " << status;
}

// Every file under directory, by its path inside it, with its bytes.
std::map<std::string, std::string> filesUnder(const std::filesystem::path &directory)
{
    std::map<std::string, std::string> files;
    if (!std::filesystem::exists(directory))
        return files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(directory))
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), directory).string()]
                = readFile(entry.path());
    return files;
}

// nginx on two ports: HTTPS with a certificate of the test's CA, and HTTPS with one that no CA
// signed. Its files are under www; each location misbehaves in one way.
class UpdateServer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        root = new TempDir;
        const std::string dir = root->path().string();
        std::filesystem::create_directories(root->path() / "www");
        const ProgramRun ca = runShell("cd " + shellQuoted(dir)
            + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
              " -keyout ca.key -out ca.pem -days 2 -subj /CN=iptxt-test-ca 2>&1"
              " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
              " -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>&1"
              " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
              " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
              " -days 2 -extfile san.ext -out server.pem 2>&1"
              " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
              " -keyout stranger.key -out stranger.pem -days 2 -subj /CN=127.0.0.1"
              " -addext subjectAltName=IP:127.0.0.1 2>&1");
        ASSERT_EQ(ca.status, 0) << ca.out;
        const ProgramRun password = runShell("printf '424242:%s\\n' \"$(openssl passwd -apr1 "
                                             "'the-licence-key')\" > "
            + shellQuoted(dir + "/htpasswd"));
        ASSERT_EQ(password.status, 0) << password.err;
        port = freePort();
        strangerPort = freePort();
        plainPort = freePort();
        const std::string config = "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                   "pid "
            + dir + "/nginx.pid;\nerror_log " + dir
            + "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
              "  access_log "
            + dir + "/access.log;\n  client_body_temp_path " + dir + "/body;\n  proxy_temp_path "
            + dir + "/proxy;\n  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " + dir
            + "/uwsgi;\n  scgi_temp_path " + dir
            + "/scgi;\n  default_type application/octet-stream;\n"
              "  server {\n    listen 127.0.0.1:"
            + std::to_string(port) + " ssl;\n    ssl_certificate " + dir
            + "/server.pem;\n    ssl_certificate_key " + dir + "/server.key;\n    root " + dir
            + "/www;\n"
              // 500 while the flag file is there.
              "    location /flaky/ { if (-f "
            + dir
            + "/www/flag) { return 500; } }\n"
              // A trickle: the first 4 KiB at once, then a byte a second.
              "    location /slow/ { limit_rate_after 4k; limit_rate 1; }\n"
              // The same file, cut short by a proxy that gives up waiting for the rest.
              "    location /cut/ { proxy_pass http://127.0.0.1:"
            + std::to_string(plainPort)
            + "/slow/; proxy_read_timeout 300ms; proxy_buffering off; }\n"
              // No Content-Length: the body's length is seen only as it comes.
              "    location /chunked/ { sub_filter 'never-there' ''; sub_filter_types *; }\n"
              "    location = /error.html { default_type text/html; return 200 "
              "'<html><body><h1>Down for maintenance</h1></body></html>\\n'; }\n"
              "    location = /to-file { return 302 file:///etc/passwd; }\n"
              // MaxMind's download service: the account as basic authentication, the edition
              // in the path, and the archive or its digest by ?suffix=, under the dated names
              // the service gives them.
              "    location ~ ^/geoip/databases/([A-Za-z0-9-]+)/download$ { auth_basic geoip; "
              "auth_basic_user_file "
            + dir
            + "/htpasswd; set $edition $1; add_header Content-Disposition "
              "\"attachment; filename=${edition}_20260101.$arg_suffix\"; "
              "try_files /geoip/${edition}_20260101.$arg_suffix =404; }\n"
              "  }\n"
              "  server {\n    listen 127.0.0.1:"
            + std::to_string(plainPort) + ";\n    root " + dir
            + "/www;\n    location /slow/ { limit_rate_after 4k; limit_rate 1; }\n  }\n"
              "  server {\n    listen 127.0.0.1:"
            + std::to_string(strangerPort) + " ssl;\n    ssl_certificate " + dir
            + "/stranger.pem;\n    ssl_certificate_key " + dir + "/stranger.key;\n    root " + dir
            + "/www;\n  }\n}\n";
        const std::filesystem::path conf = root->write("nginx.conf", config);
        nginx = fork();
        if (nginx == 0) {
            execlp("nginx", "nginx", "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c",
                conf.c_str(), nullptr);
            _exit(127);
        }
        ASSERT_TRUE(waitFor([] {
            return accepts(port) && accepts(strangerPort) && accepts(plainPort);
        })) << readFile(root->path() / "error.log");
    }
    static void TearDownTestSuite()
    {
        if (nginx > 0) {
            kill(nginx, SIGTERM);
            waitpid(nginx, nullptr, 0);
        }
        delete root;
    }

    void SetUp() override
    {
        std::filesystem::create_directories(work.path() / "lib");
        std::filesystem::create_directories(work.path() / "state");
    }

    static std::string url(const std::string &path, int on = 0)
    {
        return "https://127.0.0.1:" + std::to_string(on == 0 ? port : on) + "/" + path;
    }
    static std::filesystem::path www(const std::string &path)
    {
        const std::filesystem::path file = root->path() / "www" / path;
        std::filesystem::create_directories(file.parent_path());
        return file;
    }

    std::filesystem::path table() const { return work.path() / "lib" / "ip.txt"; }
    std::filesystem::path state() const { return work.path() / "state"; }

    // A configuration of one [table] and the sources' sections, each given whole.
    std::filesystem::path configure(
        const std::vector<std::string> &sources, const std::string &tableKeys = "") const
    {
        std::string text = "[table]\npath = " + table().string() + "\n" + tableKeys;
        // Short waits, where the test does not choose its own.
        for (const char *setting :
            { "retry-delay = 100 ms", "low-speed-time = 2 s", "connect-timeout = 5 s" })
            if (tableKeys.find(
                    std::string_view(setting).substr(0, std::string_view(setting).find(' ')))
                == std::string::npos)
                text += std::string(setting) + "\n";
        for (const std::string &source : sources)
            text += source;
        return work.write("update.conf", text);
    }
    std::string csvSource(
        const std::string &name, const std::string &path, const std::string &more = "") const
    {
        return "[source " + name + "]\nurl = " + url(path)
            + "\nca-file = " + (root->path() / "ca.pem").string() + "\n" + more;
    }

    ProgramRun update(
        const std::filesystem::path &config, const std::vector<std::string> &more = {}) const
    {
        std::vector<std::string> args { "update", "--config", config.string() };
        args.insert(args.end(), more.begin(), more.end());
        return runProgram(iptxt, args, {}, ".",
            { "PLEXORA_UPDATE_STATE_DIR=" + state().string(), "no_proxy=*", "NO_PROXY=*",
                "HOME=" + work.path().string(),
                "XDG_CACHE_HOME=" + (work.path() / "cache").string() });
    }

    // What `iptxt import` makes of the same file: the oracle for an installed table, but for its
    // first line, which names the inputs.
    std::string imported(const std::filesystem::path &input) const
    {
        const std::filesystem::path out = work.path() / "oracle.txt";
        const ProgramRun run
            = runProgram(iptxt, { "import", "--force", "-o", out.string(), input.string() });
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string text = readFile(out);
        return text.substr(text.find('\n') + 1);
    }
    static std::string body(const std::string &table) { return table.substr(table.find('\n') + 1); }

    // Installs a first table from a CSV of DE and FR blocks, and gives its bytes.
    std::string installFirst()
    {
        writeFile(www("first.csv"), csvTable(400, { "DE", "FR" }));
        const ProgramRun run = update(configure({ csvSource("first", "first.csv") }));
        EXPECT_EQ(run.status, 0) << run.err;
        return readFile(table());
    }

    static TempDir *root;
    static pid_t nginx;
    static int port;
    static int strangerPort;
    static int plainPort;
    TempDir work;
};

TempDir *UpdateServer::root = nullptr;
pid_t UpdateServer::nginx = -1;
int UpdateServer::port = 0;
int UpdateServer::strangerPort = 0;
int UpdateServer::plainPort = 0;

TEST_F(UpdateServer, InstallsWhatImportMakesThenAsksOnlyWhetherItChanged)
{
    writeFile(www("plain.csv"), csvTable(300, { "DE", "FR", "IT" }));
    const std::filesystem::path config = configure({ csvSource("plain", "plain.csv") });
    const ProgramRun first = update(config);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(body(readFile(table())), imported(www("plain.csv")));
    EXPECT_NE(first.err.find("plain: fetched"), std::string::npos) << first.err;
    // The lookups' index is built for the new table, and answers as the table itself does.
    EXPECT_FALSE(filesUnder(work.path() / "cache").empty());
    const std::vector<std::string> lookup { "-f", table().string(), "lookup", "10.0.5.1",
        "10.1.44.9", "192.0.2.1" };
    const ProgramRun cached = runProgram(
        iptxt, lookup, {}, ".", { "XDG_CACHE_HOME=" + (work.path() / "cache").string() });
    const ProgramRun uncached = runProgram(
        iptxt, lookup, {}, ".", { "XDG_CACHE_HOME=" + (work.path() / "none").string() });
    EXPECT_EQ(cached.out, uncached.out);
    EXPECT_NE(cached.out.find("Italy"), std::string::npos) << cached.out;

    const std::string installed = readFile(table());
    const auto mtime = std::filesystem::last_write_time(table());
    const std::size_t requests = readFile(root->path() / "access.log").size();
    const ProgramRun second = update(config);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("is current"), std::string::npos) << second.err;
    EXPECT_EQ(readFile(table()), installed);
    EXPECT_EQ(std::filesystem::last_write_time(table()), mtime);
    // One request, answered 304 by nginx.
    const std::string log = readFile(root->path() / "access.log").substr(requests);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("\" 304 "), std::string::npos) << log;
    EXPECT_NE(log.find("iptxt/"), std::string::npos) << log;

    // A new release of the file is fetched and installed, keeping the table's mode.
    std::filesystem::permissions(table(), std::filesystem::perms(0640));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a new Last-Modified
    std::string next = csvTable(300, { "DE", "FR", "IT" });
    next += "10.200.0.0,10.200.0.255,AT\n";
    writeFile(www("plain.csv"), next);
    const ProgramRun third = update(config);
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(body(readFile(table())), imported(www("plain.csv")));
    EXPECT_EQ(std::filesystem::status(table()).permissions() & std::filesystem::perms::all,
        std::filesystem::perms(0640));
    EXPECT_FALSE(std::filesystem::exists(table().string() + ".new"));
}

// Each fault, after a table was installed: the table stays byte for byte, the run exits 1, and
// neither the table's directory nor the state directory keeps anything new.
TEST_F(UpdateServer, EveryFaultOfASourceKeepsTheTable)
{
    const std::string big = csvTable(3000, { "DE", "FR" }); // some 90 KB
    writeFile(www("big.csv"), big);
    writeFile(www("chunked/big.csv"), big);
    writeFile(www("slow/big.csv"), big);
    writeFile(www("wrong.csv"), csvTable(400, { "DE", "FR" }));
    writeFile(www("wrong.csv.sha256"), std::string(64, 'a') + "  wrong.csv\n");
    writeFile(www("delegated-test-extended-latest"),
        "2|test|20260101|2|19700101|20260101|+0000\ntest|*|ipv4|*|2|summary\n"
        "test|DE|ipv4|10.0.0.0|65536|20100101|allocated\n"
        "test|FR|ipv4|10.1.0.0|256|20100101|assigned\n");
    writeFile(www("delegated-test-extended-latest.md5"),
        "MD5 (delegated-test-extended-latest) = 0123456789abcdef0123456789abcdef\n");
    const std::string ca = "ca-file = " + (root->path() / "ca.pem").string() + "\n";
    struct Fault
    {
        const char *name;
        std::string source;
        std::string tableKeys;
        std::string says; // in the message
    };
    const std::vector<Fault> faults {
        { "404", csvSource("s", "not-there.csv"), "", "404" },
        { "500 every time", csvSource("s", "flaky/big.csv"), "retries = 1\n", "500 (2 tries)" },
        { "HTML page as 200", csvSource("s", "error.html"), "", "import" },
        { "over the cap by its length", csvSource("s", "big.csv", "max-size = 10 KiB\n"), "",
            "max-size" },
        { "over the cap as it comes", csvSource("s", "chunked/big.csv", "max-size = 10 KiB\n"), "",
            "max-size" },
        { "a trickle", csvSource("s", "slow/big.csv"), "retries = 0\nlow-speed-time = 1 s\n",
            "too slow" },
        { "a body cut short", csvSource("s", "cut/big.csv"), "retries = 1\n",
            "remaining to read (2 tries)" },
        { "wrong sha256 value",
            csvSource("s", "wrong.csv", "sha256 = " + std::string(64, '0') + "\n"), "", "SHA-256" },
        { "wrong .sha256",
            csvSource("s", "wrong.csv", "sha256-url = " + url("wrong.csv.sha256") + "\n"), "",
            "SHA-256" },
        { "wrong .md5",
            "[source rir]\nkind = rir\nurl = " + url("delegated-test-extended-latest") + "\n" + ca,
            "", "MD5" },
        { "a packed database that unpacks past the cap",
            "[source ipfire]\nkind = ipfire\nurl = " + url("bomb/location.db.xz")
                + "\nkey = " + (root->path() / "ca.pem").string() + "\nmax-size = 1 MiB\n" + ca,
            "", "unpacks to more than max-size" },
        { "redirect to file://", csvSource("s", "to-file"), "", "\"file\" not supported" },
        { "untrusted certificate", "[source s]\nurl = " + url("big.csv", strangerPort) + "\n" + ca,
            "", "certificate" },
    };
    writeFile(www("flaky/big.csv"), big);
    writeFile(www("flag"), "");
    // 16 MiB of zeros in some 3 KiB of xz.
    writeFile(www("bomb/location.db"), std::string(16 << 20, '\0'));
    ASSERT_EQ(runShell("xz -f " + shellQuoted(www("bomb/location.db").string())).status, 0);
    const std::string before = installFirst();
    const auto stateBefore = filesUnder(state());
    for (const Fault &fault : faults) {
        SCOPED_TRACE(fault.name);
        const ProgramRun run = update(configure({ fault.source }, fault.tableKeys));
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(fault.says), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("left as it is"), std::string::npos) << run.err;
        EXPECT_EQ(readFile(table()), before);
        std::set<std::string> left;
        for (const auto &entry : std::filesystem::directory_iterator(table().parent_path()))
            left.insert(entry.path().filename().string());
        EXPECT_EQ(left, std::set<std::string> { "ip.txt" });
        EXPECT_EQ(filesUnder(state()), stateBefore);
    }
    std::filesystem::remove(www("flag"));
}

TEST_F(UpdateServer, RetriesA500AndGoesToTheNextMirrorAfterA404)
{
    writeFile(www("flaky/retry.csv"), csvTable(200, { "NL" }));
    writeFile(www("flag"), "");
    const std::filesystem::path config
        = configure({ csvSource("s", "flaky/retry.csv") }, "retries = 2\nretry-delay = 1500 ms\n");
    const std::filesystem::path out = work.path() / "out";
    const std::size_t seen = readFile(root->path() / "access.log").size();
    Background run({ iptxt.string(), "update", "--config", config.string() }, out,
        { "PLEXORA_UPDATE_STATE_DIR=" + state().string(), "no_proxy=*", "NO_PROXY=*" });
    // Once the first answer was a 500, the server mends.
    ASSERT_TRUE(waitFor([&] {
        return readFile(root->path() / "access.log").substr(seen).find("\" 500 ")
            != std::string::npos;
    }));
    std::filesystem::remove(www("flag"));
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(out);
    EXPECT_EQ(body(readFile(table())), imported(www("flaky/retry.csv")));

    // A 404 is not retried, and the next mirror serves the file.
    const std::size_t mark = readFile(root->path() / "access.log").size();
    std::filesystem::remove(table());
    std::filesystem::remove_all(state());
    const ProgramRun mirrors = update(
        configure({ "[source s]\nurl = " + url("gone.csv") + "\nurl = " + url("flaky/retry.csv")
            + "\nca-file = " + (root->path() / "ca.pem").string() + "\n" }));
    EXPECT_EQ(mirrors.status, 0) << mirrors.err;
    const std::string log = readFile(root->path() / "access.log").substr(mark);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST_F(UpdateServer, SigtermMidDownloadLeavesNoPartialFile)
{
    writeFile(www("slow/term.csv"), csvTable(3000, { "DE", "FR" }));
    const std::string before = installFirst();
    const auto stateBefore = filesUnder(state());
    const std::filesystem::path config
        = configure({ csvSource("s", "slow/term.csv") }, "low-speed-limit = 0\n");
    const std::filesystem::path out = work.path() / "out";
    Background run({ iptxt.string(), "update", "--config", config.string() }, out,
        { "PLEXORA_UPDATE_STATE_DIR=" + state().string(), "no_proxy=*", "NO_PROXY=*" });
    // Killed once the download has its first bytes.
    ASSERT_TRUE(waitFor([&] {
        for (const auto &[name, bytes] : filesUnder(state()))
            if (!stateBefore.contains(name) && !bytes.empty())
                return true;
        return false;
    })) << readFile(out);
    kill(run.pid(), SIGTERM);
    const int status = run.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(readFile(table()), before);
    EXPECT_EQ(filesUnder(state()), stateBefore);
    EXPECT_FALSE(std::filesystem::exists(table().string() + ".new"));
}

// Whether the process pid has libcurl mapped, from its own /proc maps.
bool mapsLibcurl(pid_t pid)
{
    return readFile("/proc/" + std::to_string(pid) + "/maps").find("/libcurl") != std::string::npos;
}

// The children of pid, as the kernel lists them.
std::vector<pid_t> childrenOf(pid_t pid)
{
    std::istringstream list(
        readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    std::vector<pid_t> children;
    for (pid_t child = 0; list >> child;)
        children.push_back(child);
    return children;
}

TEST_F(UpdateServer, OnlyAChildOfTheUpdateLoadsLibcurlAndItEndsWithTheUpdate)
{
    writeFile(www("slow/child.csv"), csvTable(3000, { "DE", "FR" }));
    const std::string before = installFirst();
    const auto stateBefore = filesUnder(state());
    const std::filesystem::path config
        = configure({ csvSource("s", "slow/child.csv") }, "low-speed-limit = 0\n");
    const std::filesystem::path out = work.path() / "out";
    Background run({ iptxt.string(), "update", "--config", config.string() }, out,
        { "PLEXORA_UPDATE_STATE_DIR=" + state().string(), "no_proxy=*", "NO_PROXY=*" });
    ASSERT_TRUE(waitFor([&] {
        for (const auto &[name, bytes] : filesUnder(state()))
            if (!stateBefore.contains(name) && !bytes.empty())
                return true;
        return false;
    })) << readFile(out);
    // The download is under way: the update itself never maps libcurl (its import later runs
    // without that memory), its one child does.
    const std::vector<pid_t> children = childrenOf(run.pid());
    ASSERT_EQ(children.size(), 1u) << readFile(out);
    EXPECT_FALSE(mapsLibcurl(run.pid()));
    EXPECT_TRUE(mapsLibcurl(children.front()));
    // Killed by a signal, the update takes its child with it, and the table stays.
    kill(run.pid(), SIGTERM);
    const int status = run.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // Gone, or ended and not yet reaped by its new parent.
    EXPECT_TRUE(waitFor([&] {
        const std::string stat = readFile("/proc/" + std::to_string(children.front()) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    }));
    EXPECT_EQ(readFile(table()), before);
    EXPECT_EQ(filesUnder(state()), stateBefore);
}

TEST_F(UpdateServer, TheGuardRefusesALargeChangeUntilForced)
{
    const std::string before = installFirst();
    // Half the blocks change country.
    writeFile(www("moved.csv"), csvTable(400, { "DE", "IT" }));
    const std::filesystem::path config = configure({ csvSource("m", "moved.csv") });
    const auto stateBefore = filesUnder(state());
    const ProgramRun dry = update(config, { "--dry-run" });
    EXPECT_EQ(filesUnder(state()), stateBefore);
    EXPECT_EQ(dry.status, 1) << dry.err;
    EXPECT_NE(dry.out.find("would be refused"), std::string::npos) << dry.out;
    EXPECT_EQ(readFile(table()), before);
    EXPECT_FALSE(std::filesystem::exists(table().string() + ".new"));

    const ProgramRun refused = update(config);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("refused: 50 % of IPv4"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("Italy"), std::string::npos) << refused.err;
    EXPECT_EQ(readFile(table()), before);
    // The new table waits beside the old one for iptxt diff, which sees the same share.
    const std::string kept = table().string() + ".new";
    ASSERT_TRUE(std::filesystem::exists(kept));
    const ProgramRun diff
        = runProgram(iptxt, { "diff", "--brief", "--fail-above", "10", table().string(), kept });
    EXPECT_EQ(diff.status, 1) << diff.err;

    const ProgramRun forced = update(config, { "--force-change" });
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(body(readFile(table())), imported(www("moved.csv")));
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST_F(UpdateServer, AFailingSourceKeepsTheTableUnlessAllowedMissing)
{
    writeFile(www("one.csv"), csvTable(100, { "DE" }));
    const std::filesystem::path config
        = configure({ csvSource("one", "one.csv"), csvSource("two", "two-is-gone.csv") });
    const ProgramRun failed = update(config);
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_FALSE(std::filesystem::exists(table()));
    const ProgramRun allowed = update(config, { "--allow-missing", "two" });
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(body(readFile(table())), imported(www("one.csv")));
    const ProgramRun unknown = update(config, { "--allow-missing", "three" });
    EXPECT_EQ(unknown.status, 2) << unknown.err;
}

TEST_F(UpdateServer, ATableOfNoAddressIsNeverInstalled)
{
    const std::string before = installFirst();
    writeFile(www("none.csv"), "10.0.0.0,10.0.0.255,ZZ\n");
    const ProgramRun run = update(configure({ csvSource("n", "none.csv") }), { "--force-change" });
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(readFile(table()), before);
}

// An import that fails says in the update's log where and why, as iptxt import says it of the
// same file: a line it cannot read by its number, a file it cannot use at all by its name alone.
TEST_F(UpdateServer, AFailedImportSaysWhereAsImportDoes)
{
    const std::string before = installFirst();
    writeFile(www("lines.csv"),
        "10.0.0.0,10.0.0.255,DE\n10.0.1.0,10.0.0.9,FR\n10.0.2.0,10.0.2.255,\x1B[31m\n");
    writeFile(www("nothing.csv"), "# nothing but a comment\n");
    for (const char *file : { "lines.csv", "nothing.csv" }) {
        SCOPED_TRACE(file);
        const ProgramRun run = update(configure({ csvSource("s", file) }));
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(readFile(table()), before);
        const ProgramRun imported = runProgram(iptxt,
            { "import", "--force", "-o", (work.path() / "oracle.txt").string(),
                www(file).string() });
        ASSERT_EQ(imported.status, 1) << imported.err;
        // Each of import's failures and bad lines, less its "iptxt: NAME", ends one of the
        // update's lines; the update gives no advice on options it has no command line for.
        std::istringstream said(imported.err);
        std::size_t compared = 0;
        for (std::string line; std::getline(said, line);) {
            const std::string prefix = "iptxt: " + www(file).string();
            if (!line.starts_with(prefix) || line.ends_with("; give --format if it is another"))
                continue;
            const std::string rest = line.substr(prefix.size());
            EXPECT_NE(run.err.find(rest + "\n"), std::string::npos) << rest << "\n" << run.err;
            EXPECT_NE(run.err.find("import: "), std::string::npos) << run.err;
            ++compared;
        }
        EXPECT_GT(compared, 0u) << imported.err;
    }
}

// Two updates never run at once: the second waits for the first one's lock.
TEST_F(UpdateServer, ASecondUpdateWaitsForTheLock)
{
    writeFile(www("locked.csv"), csvTable(50, { "SE" }));
    const std::filesystem::path config = configure({ csvSource("l", "locked.csv") });
    const int lock = open((state() / "update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const std::filesystem::path out = work.path() / "out";
    Background run({ iptxt.string(), "update", "--config", config.string() }, out,
        { "PLEXORA_UPDATE_STATE_DIR=" + state().string(), "no_proxy=*", "NO_PROXY=*" });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(run.running());
    EXPECT_FALSE(std::filesystem::exists(table()));
    close(lock);
    ASSERT_TRUE(waitFor([&] { return !run.running(); })) << readFile(out);
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(out);
    EXPECT_EQ(body(readFile(table())), imported(www("locked.csv")));
}

// A lock that cannot be taken is said as every other failure of the update, and nothing runs.
TEST_F(UpdateServer, ALockThatCannotBeTakenIsSaidAndNothingRuns)
{
    writeFile(www("locked.csv"), csvTable(50, { "SE" }));
    std::filesystem::create_directory(state() / "update.lock");
    const ProgramRun run = update(configure({ csvSource("l", "locked.csv") }));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
        "iptxt update: cannot lock " + (state() / "update.lock").string() + ": "
            + std::strerror(EISDIR) + "\n");
    EXPECT_FALSE(std::filesystem::exists(table()));
}

// What keeps the import of the sources from making a table is logged as iptxt import says it of
// the same file, at the copy of the source, and the table stays as it is.
TEST_F(UpdateServer, AnImportThatFailsIsLoggedAsImportSaysIt)
{
    const std::string before = installFirst();
    const std::pair<const char *, std::string> cases[] = {
        { "a bad line", csvTable(3, { "DE" }) + "10.9.0.0,10.8.0.255,DE\n" },
        { "no format", "nothing of a table\n" },
    };
    for (const auto &[name, bytes] : cases) {
        SCOPED_TRACE(name);
        writeFile(www("bad.csv"), bytes);
        const std::filesystem::path copy = work.write("s", bytes);
        const ProgramRun oracle = runProgram(iptxt, { "import", "-o", "-", copy.string() });
        ASSERT_EQ(oracle.status, 1);
        const std::string said = "iptxt: " + copy.string();
        ASSERT_TRUE(oracle.err.starts_with(said)) << oracle.err;
        const std::string rest
            = oracle.err.substr(said.size(), oracle.err.find('\n') - said.size());
        const ProgramRun run = update(configure({ csvSource("s", "bad.csv") }));
        EXPECT_EQ(run.status, 1) << run.err;
        std::vector<std::string> lines;
        for (std::istringstream in(run.err); std::getline(in, lines.emplace_back());) { }
        lines.pop_back();
        ASSERT_EQ(lines.size(), 3u) << run.err;
        EXPECT_TRUE(lines[0].starts_with("iptxt update: s: fetched ")) << lines[0];
        EXPECT_TRUE(lines[1].starts_with("iptxt update: import: " + state().string() + "/"))
            << lines[1];
        EXPECT_TRUE(lines[1].ends_with("/incoming/s" + rest)) << lines[1] << "\n" << rest;
        EXPECT_EQ(lines[2], "iptxt update: table: left as it is, since the import failed");
        EXPECT_EQ(readFile(table()), before);
    }
}

// The signed database: libloc's writer signs it with a key made by openssl; the update checks
// it against the public key, and never installs an older one than it installed last.
TEST_F(UpdateServer, SignedLocationDatabaseIsCheckedAndNeverRolledBack)
{
    const std::string dir = work.path().string();
    const ProgramRun keys = runShell("cd " + shellQuoted(dir)
        + " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out key.pem 2>&1"
          " && openssl pkey -in key.pem -pubout -out key.pub 2>&1"
          " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out other.pem 2>&1"
          " && openssl pkey -in other.pem -pubout -out other.pub 2>&1");
    ASSERT_EQ(keys.status, 0) << keys.out;
    const std::vector<std::pair<std::string, std::string>> older { { "1.0.0.0/16", "AU" },
        { "2.0.0.0/16", "DE" } };
    const std::vector<std::pair<std::string, std::string>> newer { { "1.0.0.0/16", "AU" },
        { "2.0.0.0/15", "DE" } };
    const std::filesystem::path old = work.path() / "old.db";
    writeSignedLibloc(old, work.path() / "key.pem", older);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a later creation time
    writeSignedLibloc(www("ipfire/location.db"), work.path() / "key.pem", newer);
    ASSERT_EQ(runShell("xz -kf " + shellQuoted(www("ipfire/location.db").string())).status, 0);

    const auto source = [&](const std::string &key) {
        return "[source ipfire]\nkind = ipfire\nurl = " + url("ipfire/location.db.xz") + "\nkey = "
            + dir + "/" + key + "\nca-file = " + (root->path() / "ca.pem").string() + "\n";
    };
    const ProgramRun wrongKey = update(configure({ source("other.pub") }));
    EXPECT_EQ(wrongKey.status, 1) << wrongKey.err;
    EXPECT_NE(wrongKey.err.find("signature"), std::string::npos) << wrongKey.err;
    EXPECT_FALSE(std::filesystem::exists(table()));

    const ProgramRun good = update(configure({ source("key.pub") }));
    ASSERT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(body(readFile(table())), imported(www("ipfire/location.db")));
    const std::string installed = readFile(table());

    // The mirror now serves the older database.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::filesystem::copy_file(
        old, www("ipfire/location.db"), std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(runShell("xz -kf " + shellQuoted(www("ipfire/location.db").string())).status, 0);
    const ProgramRun rollBack = update(configure({ source("key.pub") }), { "--force-change" });
    EXPECT_EQ(rollBack.status, 1) << rollBack.err;
    EXPECT_NE(rollBack.err.find("never goes back"), std::string::npos) << rollBack.err;
    EXPECT_EQ(readFile(table()), installed);
}

// A signing key made by openssl, its private half as key.pem and its public one as key.pub.
void makeSigningKey(const std::filesystem::path &dir)
{
    const ProgramRun keys = runShell("cd " + shellQuoted(dir.string())
        + " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out key.pem 2>&1"
          " && openssl pkey -in key.pem -pubout -out key.pub 2>&1");
    ASSERT_EQ(keys.status, 0) << keys.out;
}

// Which of mirrors each request of an access log asked for, in order.
std::vector<std::string> mirrorsAsked(
    const std::string &log, const std::vector<std::string> &mirrors)
{
    std::vector<std::string> asked;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        for (const std::string &mirror : mirrors)
            if (line.find("GET /" + mirror + "/") != std::string::npos)
                asked.push_back(mirror);
    return asked;
}

// IPFire's mirrors are tried in random order, so that each is first now and then; one that fails
// leads to the next, and the run succeeds from it. Bounded: two mirrors in the list order each
// time would be told apart from random order after 64 runs but for a chance of 2^-63.
TEST_F(UpdateServer, IpfireMirrorsAreTriedInRandomOrderAndAFailingOneLeadsToTheNext)
{
    makeSigningKey(work.path());
    for (const char *mirror : { "mirror-a", "mirror-b" }) {
        writeSignedLibloc(www(std::string(mirror) + "/location.db"), work.path() / "key.pem",
            { { "1.0.0.0/16", "AU" }, { "2.0.0.0/16", "DE" } });
        ASSERT_EQ(
            runShell("xz -kf " + shellQuoted(www(std::string(mirror) + "/location.db"))).status, 0);
    }
    const auto source = [&](const std::vector<std::string> &mirrors) {
        std::string text = "[source ipfire]\nkind = ipfire\n";
        for (const std::string &mirror : mirrors)
            text += "url = " + url(mirror + "/location.db.xz") + "\n";
        return text + "key = " + (work.path() / "key.pub").string()
            + "\nca-file = " + (root->path() / "ca.pem").string() + "\n";
    };
    struct Case
    {
        const char *name;
        std::vector<std::string> mirrors; // as the configuration lists them
        std::string failing; // a mirror that answers 404, or none
    };
    for (const Case &test : std::vector<Case> {
             { "two good mirrors", { "mirror-a", "mirror-b" }, "" },
             { "the listed first is gone", { "mirror-gone", "mirror-a" }, "mirror-gone" },
             { "the listed last is gone", { "mirror-b", "mirror-gone" }, "mirror-gone" },
         }) {
        SCOPED_TRACE(test.name);
        // A dry run: every run fetches anew, and nothing is kept.
        const std::filesystem::path config = configure({ source(test.mirrors) });
        std::set<std::string> firsts;
        bool failedThenNext = test.failing.empty();
        for (int run = 0; run < 64 && (firsts.size() < 2 || !failedThenNext); ++run) {
            const std::size_t mark = readFile(root->path() / "access.log").size();
            const ProgramRun dry = update(config, { "--dry-run" });
            ASSERT_EQ(dry.status, 0) << dry.err;
            const std::vector<std::string> asked
                = mirrorsAsked(readFile(root->path() / "access.log").substr(mark), test.mirrors);
            ASSERT_FALSE(asked.empty());
            firsts.insert(asked.front());
            // A good mirror serves the file: it is the last asked, and once; a failing one is
            // asked before it or not at all.
            EXPECT_NE(asked.back(), test.failing);
            EXPECT_EQ(asked.size(), asked.front() == test.failing ? 2u : 1u);
            failedThenNext = failedThenNext || asked.front() == test.failing;
        }
        EXPECT_EQ(firsts.size(), 2u);
        EXPECT_TRUE(failedThenNext);
        EXPECT_FALSE(std::filesystem::exists(table()));
    }
}

// When nothing changed, a run loads none of the libraries an import needs: libarchive to unpack,
// libloc to check the signature and read the database, libmaxminddb. The dynamic loader's own
// account (LD_DEBUG=libs) tells what each run loaded; the first run, which imports, shows that
// the account sees them.
TEST_F(UpdateServer, ARunThatFindsNothingChangedLoadsNoImportLibrary)
{
    makeSigningKey(work.path());
    writeSignedLibloc(www("loads/location.db"), work.path() / "key.pem",
        { { "1.0.0.0/16", "AU" }, { "2.0.0.0/16", "DE" } });
    ASSERT_EQ(runShell("xz -kf " + shellQuoted(www("loads/location.db").string())).status, 0);
    const std::filesystem::path config = configure({ "[source ipfire]\nkind = ipfire\nurl = "
        + url("loads/location.db.xz") + "\nkey = " + (work.path() / "key.pub").string()
        + "\nca-file = " + (root->path() / "ca.pem").string() + "\n" });
    const std::filesystem::path account = work.path() / "loader";
    // What the loader initialised in one run, by the names of the libraries of interest.
    const auto loaded = [&] {
        std::set<std::string> libraries;
        for (const auto &entry : std::filesystem::directory_iterator(work.path())) {
            if (!entry.path().filename().string().starts_with("loader."))
                continue;
            std::istringstream lines(readFile(entry.path()));
            for (std::string line; std::getline(lines, line);)
                if (line.find("calling init: ") != std::string::npos)
                    for (const char *name :
                        { "libarchive.so", "libloc.so", "libmaxminddb.so", "libcurl.so" })
                        if (line.find(name) != std::string::npos)
                            libraries.insert(name);
            std::filesystem::remove(entry.path());
        }
        return libraries;
    };
    const std::vector<std::string> environment { "PLEXORA_UPDATE_STATE_DIR=" + state().string(),
        "no_proxy=*", "NO_PROXY=*", "HOME=" + work.path().string(),
        "XDG_CACHE_HOME=" + (work.path() / "cache").string(), "LD_DEBUG=libs",
        "LD_DEBUG_OUTPUT=" + account.string() };
    const std::vector<std::string> args { "update", "--config", config.string() };
    const ProgramRun first = runProgram(iptxt, args, {}, ".", environment);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(loaded(), (std::set<std::string> { "libarchive.so", "libloc.so", "libcurl.so" }));
    const ProgramRun second = runProgram(iptxt, args, {}, ".", environment);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("is current"), std::string::npos) << second.err;
    EXPECT_EQ(loaded(), std::set<std::string> { "libcurl.so" });
}

TEST_F(UpdateServer, RirFilesWithTheirMd5BuildTheTable)
{
    const std::string delegated = "2|ripencc|20260101|3|19700101|20260101|+0000\n"
                                  "ripencc|*|ipv4|*|2|summary\n"
                                  "ripencc|DE|ipv4|10.0.0.0|65536|20100101|allocated\n"
                                  "ripencc|FR|ipv4|10.1.0.0|768|20100101|assigned\n"
                                  "ripencc||ipv4|10.2.0.0|256||available\n";
    writeFile(www("rir/delegated-ripencc-extended-latest"), delegated);
    const std::string md5
        = runShell("md5sum " + shellQuoted(www("rir/delegated-ripencc-extended-latest").string()))
              .out.substr(0, 32);
    writeFile(www("rir/delegated-ripencc-extended-latest.md5"),
        "MD5 (delegated-ripencc-extended-latest) = " + md5 + "\n");
    const ProgramRun run = update(configure(
        { "[source ripe]\nkind = rir\nurl = " + url("rir/delegated-ripencc-extended-latest")
            + "\nca-file = " + (root->path() / "ca.pem").string() + "\n" }));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(body(readFile(table())), imported(www("rir/delegated-ripencc-extended-latest")));
}

// GeoLite2 as MaxMind's service sends it: a .tar.gz of a dated folder that holds the .mmdb beside
// its licence files, with the .sha256 of the archive under ?suffix=tar.gz.sha256; the account
// comes from geoipupdate's GeoIP.conf.
TEST_F(UpdateServer, GeoLite2ComesWithTheAccountOfGeoipConf)
{
    const std::filesystem::path folder = www("geoip/GeoLite2-Country_20260101/x").parent_path();
    const std::filesystem::path mmdb = folder / "GeoLite2-Country.mmdb";
    const ProgramRun made = runShell(
        std::string("perl ") + MAKE_TEST_MMDB + " ipv6 " + shellQuoted(mmdb.string()) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    writeFile(folder / "COPYRIGHT.txt", "Database and Contents Copyright (c) the test\n");
    writeFile(folder / "LICENSE.txt", "Use of this test database is free.\n");
    ASSERT_EQ(runShell("cd " + shellQuoted(folder.parent_path().string())
                  + " && tar -czf GeoLite2-Country_20260101.tar.gz GeoLite2-Country_20260101"
                    " && sha256sum GeoLite2-Country_20260101.tar.gz >"
                    " GeoLite2-Country_20260101.tar.gz.sha256")
                  .status,
        0);
    const auto source = [&](const std::string &key) {
        const std::filesystem::path conf = work.write("GeoIP.conf",
            "# geoipupdate's\nAccountID 424242\nLicenseKey " + key
                + "\nEditionIDs GeoLite2-Country\n");
        return "[source geolite2]\nkind = geolite2\nurl = "
            + url("geoip/databases/GeoLite2-Country/download?suffix=tar.gz") + "\ngeoip-conf = "
            + conf.string() + "\nca-file = " + (root->path() / "ca.pem").string() + "\n";
    };
    const std::size_t mark = readFile(root->path() / "access.log").size();
    const ProgramRun refused = update(configure({ source("a-wrong-key") }));
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("401"), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(table()));
    // A 4xx answer is not retried.
    const std::string log = readFile(root->path() / "access.log").substr(mark);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

    // The published digest is checked: one of another archive is refused.
    const std::string published = readFile(www("geoip/GeoLite2-Country_20260101.tar.gz.sha256"));
    writeFile(www("geoip/GeoLite2-Country_20260101.tar.gz.sha256"),
        std::string(64, 'e') + published.substr(64));
    const ProgramRun wrong = update(configure({ source("the-licence-key") }));
    EXPECT_EQ(wrong.status, 1) << wrong.err;
    EXPECT_NE(wrong.err.find("SHA-256"), std::string::npos) << wrong.err;
    EXPECT_FALSE(std::filesystem::exists(table()));
    writeFile(www("geoip/GeoLite2-Country_20260101.tar.gz.sha256"), published);

    const std::size_t before = readFile(root->path() / "access.log").size();
    const ProgramRun run = update(configure({ source("the-licence-key") }));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(body(readFile(table())), imported(mmdb));
    // The archive and its digest, each asked for by its suffix.
    const std::string asked = readFile(root->path() / "access.log").substr(before);
    EXPECT_NE(asked.find("/download?suffix=tar.gz HTTP"), std::string::npos) << asked;
    EXPECT_NE(asked.find("/download?suffix=tar.gz.sha256 HTTP"), std::string::npos) << asked;
}

// sync = yes: the sets follow the table as soon as it is installed. In a network namespace of the
// test's own, with an nginx of its own there, since the host's loopback is not the namespace's.
TEST_F(UpdateServer, SyncRunsAfterAnInstallInANamespace)
{
    const std::string name = "plexora-update-" + std::to_string(getpid());
    ASSERT_EQ(runShell("ip netns add " + name).status, 0);
    writeFile(www("sync.csv"), csvTable(4, { "DE", "FR" }));
    const std::string dir = work.path().string();
    const std::filesystem::path nginxConf = work.write("nginx.conf",
        "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir
            + "/error.log;\nevents { worker_connections 16; }\nhttp {\n  access_log off;\n"
              "  client_body_temp_path "
            + dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " + dir
            + "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " + dir
            + "/scgi;\n  server { listen 127.0.0.1:8080; root " + (root->path() / "www").string()
            + "; }\n}\n");
    const std::filesystem::path syncConf = work.write(
        "sync.conf", "[blocked]\nbackend = nftables\ncountry = Germany\nmax-change = 100%\n");
    const std::filesystem::path config = work.write("update.conf",
        "[table]\npath = " + table().string() + "\nsync = yes\nsync-config = " + syncConf.string()
            + "\n[source s]\nurl = http://127.0.0.1:8080/sync.csv\n");
    const std::string script = "ip link set lo up && nginx -p " + shellQuoted(dir) + " -c "
        + shellQuoted(nginxConf.string())
        + " & pid=$!; for i in $(seq 200); do nc -z 127.0.0.1 "
          "8080 && break; sleep 0.05; done; RUNTIME_DIRECTORY="
        + shellQuoted(dir) + " PLEXORA_UPDATE_STATE_DIR=" + shellQuoted(state().string()) + " "
        + shellQuoted(iptxt.string()) + " update --config " + shellQuoted(config.string())
        + "; echo status $?; nft -j list set inet filter blocked_v4; kill $pid; wait $pid";
    const ProgramRun run = runShell("ip netns exec " + name + " sh -c " + shellQuoted(script));
    runShell("ip netns del " + name);
    EXPECT_NE(run.out.find("status 0"), std::string::npos) << run.out << run.err;
    // The Germany rows: 10.0.0.0/24 and 10.0.2.0/24, and not France's between them.
    EXPECT_NE(run.out.find("\"10.0.0.0\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"10.0.2.0\""), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\"10.0.1.0\""), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("blocked_v4"), std::string::npos) << run.err;
}

TEST_F(UpdateServer, AFullDiskKeepsTheTable)
{
    const std::string before = installFirst();
    writeFile(www("large.csv"), csvTable(20000, { "DE", "FR" }));
    // The table's directory on a tmpfs of 64 KiB, in a mount namespace of the run's own.
    const std::filesystem::path small = work.path() / "small";
    std::filesystem::create_directories(small);
    const std::filesystem::path config = work.write("small.conf",
        "[table]\npath = " + (small / "ip.txt").string() + "\nmax-change = 100%\n"
            + csvSource("l", "large.csv"));
    const std::string script = "mount -t tmpfs -o size=64k tmpfs " + shellQuoted(small.string())
        + " && cp " + shellQuoted(table().string()) + " " + shellQuoted(small.string())
        + " && PLEXORA_UPDATE_STATE_DIR=" + shellQuoted(state().string()) + " no_proxy='*' "
        + shellQuoted(iptxt.string()) + " update --config " + shellQuoted(config.string())
        + "; echo status $?; cmp " + shellQuoted(table().string()) + " "
        + shellQuoted((small / "ip.txt").string()) + " && echo same; ls -A "
        + shellQuoted(small.string());
    const ProgramRun run = runShell("unshare -m sh -c " + shellQuoted(script));
    EXPECT_NE(run.out.find("status 1"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("same\nip.txt\n"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
}

TEST_F(UpdateServer, StatusTellsEachSourceAndTheTable)
{
    installFirst();
    const ProgramRun run = update(configure({ csvSource("first", "first.csv") }), { "--status" });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("first: checked "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Last-Modified "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("table: "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("never"), std::string::npos) << run.out;
}

// --status warns of a source that has not changed for longer than stale-after, and of no other.
TEST_F(UpdateServer, StatusWarnsOfASourceUnchangedPastStaleAfter)
{
    installFirst();
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    for (const auto &[staleAfter, warns] : std::vector<std::pair<std::string, bool>> {
             { "stale-after = 1 s\n", true },
             { "stale-after = 1 min\n", false },
             { "", false },
         }) {
        const ProgramRun run
            = update(configure({ csvSource("first", "first.csv") }, staleAfter), { "--status" });
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string line = run.out.substr(0, run.out.find('\n'));
        EXPECT_EQ(line.starts_with("first: checked "), true) << run.out;
        EXPECT_EQ(line.find("; warning: not changed for 0 days, longer than stale-after")
                != std::string::npos,
            warns)
            << staleAfter << run.out;
    }
}

// The table an update installed is its own: when tor-geoipdb changes, the package's trigger
// leaves it as it is, as it leaves an admin's, and builds nothing beside it.
TEST_F(UpdateServer, TheTorGeoipdbTriggerLeavesTheUpdatesTableAlone)
{
    const std::string installed = installFirst();
    const std::string script = readFile(POSTINST);
    const std::size_t acts = script.find("\nread_settings\ncase \"$1\" in\n");
    ASSERT_NE(acts, std::string::npos);
    const std::filesystem::path functions = work.write("functions.sh", script.substr(0, acts + 1));
    const std::string lib = (work.path() / "lib").string();
    const ProgramRun run = runShell("PATH=" + shellQuoted(iptxt.parent_path().string())
        + ":/usr/bin:/bin sh -c "
        + shellQuoted(". " + shellQuoted(functions.string()) + " && dir=" + shellQuoted(lib)
            + " table=" + shellQuoted(table().string())
            + " new=" + shellQuoted(lib + "/.ip.txt.new") + " settings=/nonexistent log="
            + shellQuoted((work.path() / "log").string()) + " && read_settings && build_table no"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("is not the package's own table; left as it is"), std::string::npos)
        << run.out << run.err;
    EXPECT_EQ(readFile(table()), installed);
    EXPECT_EQ(filesUnder(work.path() / "lib").size(), 1u);
}

// A bad configuration is refused with its line, exit status 2, before anything is fetched.
TEST_F(UpdateServer, BadConfigurationsNameTheirLine)
{
    const std::vector<std::pair<std::string, std::string>> cases {
        { "[table]\nmax-change = 200%\n[source a]\nurl = https://127.0.0.1/x\n", ":2: max-change" },
        { "[source a]\nurl = file:///etc/passwd\n", ":2: url is an http" },
        { "[source a]\nurl = https://127.0.0.1/x\nsha256 = 12\n", ":3: sha256" },
        { "[source a]\nurl = https://127.0.0.1/x\n[source a]\n",
            ":3: the source \"a\" is given twice" },
        { "[tabel]\n", ":1: a section is [table]" },
        { "[source g]\nkind = geolite2\ngeoip-conf = /nonexistent/GeoIP.conf\n",
            ":3: cannot read" },
        { "[table]\n", "names no [source" },
        { "[source a]\nurl = https://127.0.0.1/\x01x\n",
            ":2: the line holds the control character" },
        { "[source a]\nurl = https://127.0.0.1/" + std::string(9000, 'x') + "\n",
            ":2: the line is longer" },
        { "[source a]\nkind = ipfire\nurl = https://127.0.0.1/x\nkey = /nonexistent.pem\n",
            ":4: cannot read the key" },
    };
    for (const auto &[text, says] : cases) {
        SCOPED_TRACE(text);
        const ProgramRun run = update(work.write("bad.conf", text));
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
    }
    // What is not a readable configuration at all.
    const std::filesystem::path fifo = work.path() / "fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const auto &[path, says] : std::vector<std::pair<std::string, std::string>> {
             { (work.path() / "missing.conf").string(), "No such file" },
             { work.path().string(), "directory" },
             { fifo.string(), "not a regular file" },
         }) {
        SCOPED_TRACE(path);
        const ProgramRun run = update(path);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
    }
    // A byte-order mark and CR LF line ends are read as the text they carry.
    const ProgramRun crlf = update(work.write("crlf.conf",
                                       "\xEF\xBB\xBF[table]\r\nmax-change = 5%\r\n[source a]\r\n"
                                       "url = https://127.0.0.1/x\r\n"),
        { "--status" });
    EXPECT_EQ(crlf.status, 0) << crlf.err;
    EXPECT_NE(crlf.out.find("a: checked never"), std::string::npos) << crlf.out;
    EXPECT_TRUE(filesUnder(state()).empty());
}

} // namespace
