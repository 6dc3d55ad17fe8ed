#include "served_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "serial.h"

namespace io {

bool pseudo_terminal(int fd)
{
    struct stat st {};
    // An fstat failure or anything but a character device counts as no pseudo-terminal.
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const auto m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

ServedLine open_port(const std::string& port, unsigned baud, Exclusive exclusive)
{
    ServedLine line;
    line.fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // EBUSY names the programs holding the port, or "another program" when none is found.
    if (line.fd < 0 && errno == EBUSY) {
        const std::string who = holders_of(port);
        throw std::invalid_argument("port " + port + ": in use by " +
                                    (who.empty() ? "another program" : who));
    }
    if (line.fd < 0) {
        throw std::invalid_argument("port " + port + ": cannot open: " + std::strerror(errno));
    }
    // Exclusive::yes always asks for exclusivity, no never does, and unless_pty asks only for a
    // port that is not a pseudo-terminal.
    line.lock = PortLock(line.fd, port,
                         exclusive == Exclusive::yes ||
                             (exclusive == Exclusive::unless_pty && !pseudo_terminal(line.fd)));
    make_raw(line.fd, baud, port);
    line.name = port;
    return line;
}

ServedLine open_pty_line(unsigned baud)
{
    ServedLine line;
    const PseudoTerminal pty = open_pseudo_terminal(baud);
    line.fd = pty.ups_side;
    line.held = pty.host_side;
    line.host_path = pty.host_path;
    line.name = "emulator side of " + line.host_path;
    return line;
}

void make_link(ServedLine& line, const std::string& path)
{
    struct stat st {};
    // lstat sees the link itself, so a link whose pseudo-terminal is gone still counts as there.
    if (lstat(path.c_str(), &st) == 0) {
        const std::string to = link_target(path);
        if (to.rfind("/dev/pts/", 0) != 0) {
            throw std::invalid_argument("--link " + path +
                                        ": is there, and is no link to a pseudo-terminal an "
                                        "earlier run left; give another path or remove it");
        }
        if (const std::string who = holders_of(to); !who.empty()) {
            throw std::invalid_argument("--link " + path + ": leads to " + to + ", in use by " +
                                        who);
        }
        unlink(path.c_str());  // a link an earlier run left behind
    }
    if (symlink(line.host_path.c_str(), path.c_str()) != 0) {
        throw std::invalid_argument("--link " + path + ": " + std::strerror(errno));
    }
    // Recorded only once symlink succeeds, so a failed make_link leaves nothing for remove_link to
    // remove.
    line.link = path;
}

void remove_link(const ServedLine& line)
{
    if (line.link.empty()) return;
    // A link that now leads somewhere other than this run's host side is left alone.
    if (link_target(line.link) == line.host_path) unlink(line.link.c_str());
}

}  // namespace io
