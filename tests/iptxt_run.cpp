#include "iptxt_run.h"

#include "test_files.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::string shellQuoted(const std::string &text)
{
    std::string quoted = "'";
    for (const char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: a'b becomes 'a'\''b'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

ProgramRun runShell(const std::string &command)
{
    const TempDir scratch;
    // The parentheses make the redirections hold for the whole command, pipelines and lists
    // included.
    const std::string line = "(" + command + ") >" + shellQuoted(scratch.path() / "out") + " 2>"
        + shellQuoted(scratch.path() / "err");
    const int status = std::system(line.c_str());
    ProgramRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = readFile(scratch.path() / "out");
    run.err = readFile(scratch.path() / "err");
    return run;
}

ProgramRun runProgram(const std::filesystem::path &program, const std::vector<std::string> &args,
    const std::string &input, const std::filesystem::path &directory,
    const std::vector<std::string> &environment)
{
    const TempDir scratch;
    const std::filesystem::path in = scratch.write("in", input);
    std::string command = "cd " + shellQuoted(directory) + " && exec env";
    for (const std::string &setting : environment)
        command += " " + shellQuoted(setting);
    command += " timeout -s KILL 30 " + shellQuoted(program);
    for (const std::string &arg : args)
        command += " " + shellQuoted(arg);
    return runShell(command + " <" + shellQuoted(in));
}

int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

bool accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool done = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return done;
}
