// OpenSSH's sshd on loopback for the SSH peer tests and the tunnel benchmark: a throwaway user that logs in
// by keyboard-interactive through PAM, a fresh ecdsa host key, and only the session's algorithms. Needs
// root (to add the user and run sshd); start() says why when it cannot.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/free_port.h"
#include "platform/platform.h"

// Sets up and tears down a real SSH server for a test process. start() goes through its steps in
// order and returns the reason at the first one that fails; stop() undoes whatever was reached,
// guided by pid_, userAdded_ and dir. The user name, password, port and folder are public, because
// callers log in with them and the fingerprint is read from the key file in that folder. Because
// stop() deletes the folder, the fingerprint has to be read before it.
extern char** environ;

namespace peers {

// Each argument is wrapped in single quotes for the shell, so an argument must not contain a
// single quote itself. The result is the exit code, or -1 when the command could not be started or
// was ended by a signal. Only stdout reaches out; stderr is dropped.
inline int runCommand(const std::vector<std::string>& argv, std::string* out = nullptr) {
    std::string cmd;
    for (const std::string& a : argv) cmd += "'" + a + "' ";
    cmd += "2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    std::string text;
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    int status = ::pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using testutil::freeLoopbackPort;

class SshdBed {
  public:
    static constexpr const char* kSshd = "/usr/sbin/sshd";  // sshd wants an absolute path
    std::string user = "tsptpssh" + std::to_string(::getpid());
    std::string password = "Pw-" + std::to_string(::getpid()) + "-x7";
    std::string dir;
    uint16_t port = 0;

    ~SshdBed() { stop(); }

    // Empty on success, else why sshd cannot run here.
    std::string start() {
        if (::geteuid() != 0) return "needs root (a throwaway user and sshd)";
        if (::access(kSshd, X_OK) != 0) return "no /usr/sbin/sshd (Debian openssh-server)";
        char tmpl[] = "/tmp/ts_sshd_XXXXXX";
        if (!::mkdtemp(tmpl)) return "no temporary folder";
        dir = tmpl;
        ::chmod(dir.c_str(), 0755);
        ::mkdir("/run/sshd", 0755);
        if (runCommand({"ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-N", "", "-f", dir + "/hostkey"}) !=
            0)
            return "ssh-keygen failed";
        if (runCommand({"useradd", "-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", user}) != 0)
            return "useradd failed";
        userAdded_ = true;
        FILE* p = ::popen("chpasswd", "w");
        if (!p) return "chpasswd failed";
        std::fprintf(p, "%s:%s\n", user.c_str(), password.c_str());
        if (::pclose(p) != 0) return "chpasswd failed";
        port = freeLoopbackPort();
        std::ofstream cfg(dir + "/sshd_config");
        cfg << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << dir << "/hostkey\n"
            << "PidFile " << dir << "/sshd.pid\nUsePAM yes\nKbdInteractiveAuthentication yes\n"
            << "PasswordAuthentication no\nPubkeyAuthentication no\nAuthenticationMethods "
               "keyboard-interactive\n"
            << "PermitRootLogin no\nAllowUsers " << user << "\nAllowTcpForwarding yes\nStrictModes no\n"
            << "KexAlgorithms ecdh-sha2-nistp256\nHostKeyAlgorithms ecdsa-sha2-nistp256\n"
            << "Ciphers aes128-ctr,aes128-cbc\nMACs hmac-sha2-256\nMaxStartups 100\nLogLevel ERROR\n";
        cfg.close();
        return startDaemon();
    }

    // The daemon alone, on the same port and key: started (again), stopped in its tracks (it accepts
    // nothing more, a connection waiting for it waits on), or killed outright.
    std::string startDaemon() {
        std::vector<std::string> args = {kSshd, "-D", "-e", "-f", dir + "/sshd_config"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, kSshd, nullptr, nullptr, argv.data(), environ) != 0)
            return "sshd did not start";
        for (int i = 0; i < 200; ++i) {
            plat::Socket s = plat::tcpSocket();
            bool up = plat::connectTo(s, 0x0100007F, port) == plat::NetError::None;
            plat::closeSocket(s);
            if (up) return std::string();
            plat::sleepMs(25);
        }
        return "sshd does not listen";
    }
    void pauseDaemon() {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    void killDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // The SHA-256 fingerprint as ssh-keygen -lf prints it, without its "SHA256:" and without padding.
    std::string keygenFingerprint() const {
        std::string out;
        runCommand({"ssh-keygen", "-l", "-E", "sha256", "-f", dir + "/hostkey.pub"}, &out);
        std::size_t at = out.find("SHA256:");
        if (at == std::string::npos) return std::string();
        // For "256 SHA256:abc comment", at is 4 and end is 14, so 14 - 4 - 7 = 3 characters are
        // taken: "abc".
        std::size_t end = out.find(' ', at);
        return out.substr(at + 7, end - at - 7);
    }

    // Can be called repeatedly, as each part resets its own marker; a test may call it and the
    // destructor then finds nothing left to do. sshd is stopped and reaped first, before its user
    // and its files go.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (userAdded_) {
            runCommand({"userdel", "-f", user});
            userAdded_ = false;
        }
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
            dir.clear();
        }
    }

    // Stops or resumes every process that sshd started (the sessions), as a camera that hangs.
    void signalSessions(int sig) const {
        std::vector<pid_t> todo = {pid_};
        while (!todo.empty()) {
            pid_t p = todo.back();
            todo.pop_back();
            std::ifstream f("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
            for (pid_t c; f >> c;) {
                ::kill(c, sig);
                todo.push_back(c);
            }
        }
    }

  private:
    pid_t pid_ = -1;
    bool userAdded_ = false;
};

}  // namespace peers
