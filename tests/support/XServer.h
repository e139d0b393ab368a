#ifndef KIV_TESTS_XSERVER_H
#define KIV_TESTS_XSERVER_H

// A private X server (Xvfb) for tests of window contexts: started on a free display with
// -displayfd, which writes the display number once the server accepts connections, and
// stopped by its pid. -noreset, since a server that resets when its last client leaves
// refuses connections for a moment.

#include <csignal>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivtest {

class XServer
{
    public:
        ~XServer() { stop(); }

        /** Starts the server; false with the reason in error when it does not come up. */
        bool start(std::string& error)
        {
            int fds[2];
            if (pipe(fds) != 0) { error = "pipe() failed"; return false; }
            _pid = fork();
            if (_pid < 0) { error = "fork() failed"; close(fds[0]); close(fds[1]); return false; }
            if (_pid == 0)
            {
                close(fds[0]);
                int devnull = open("/dev/null", O_WRONLY);
                if (devnull >= 0) { dup2(devnull, 1); dup2(devnull, 2); }
                std::string fd = std::to_string(fds[1]);
                execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x24", "-nolisten", "tcp",
                       "-noreset", static_cast<char*>(nullptr));
                _exit(127);
            }
            close(fds[1]);
            std::string number;
            pollfd p = {fds[0], POLLIN, 0};
            char c = 0;
            while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
            close(fds[0]);
            if (number.empty())
            {
                error = "Xvfb did not start (is the xvfb package installed?)";
                stop();
                return false;
            }
            _display = std::atoi(number.c_str());
            return true;
        }

        /** Stops the server it started (by its pid) and waits for it. */
        void stop()
        {
            if (_pid <= 0) return;
            kill(_pid, SIGTERM);
            int status = 0;
            waitpid(_pid, &status, 0);
            _pid = -1;
        }

        int display() const { return _display; }

    private:
        pid_t _pid = -1;
        int _display = -1;
};

}

#endif
