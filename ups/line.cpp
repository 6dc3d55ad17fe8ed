#include "line.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// RS-485 mode is the kernel's; a C library without its headers (musl's
// sysroot) builds without it, and --rs485 says so.
#if __has_include(<linux/serial.h>)
#include <linux/serial.h>
#define VX40_KERNEL_RS485 1
#endif

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "serial.h"

namespace ups {

namespace {

// RS-485 on a port whose driver switches the direction itself (the kernel's
// TIOCSRS485): driver enable high while sending.
void set_rs485(int fd, const std::string& port)
{
#ifdef VX40_KERNEL_RS485
    serial_rs485 rs{};
    rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    if (ioctl(fd, TIOCSRS485, &rs) != 0) {
        throw std::invalid_argument("port " + port + ": --rs485: its driver has no RS-485 mode (" +
                                    std::strerror(errno) + ")");
    }
#else
    (void)fd;
    throw std::invalid_argument("port " + port +
                                ": --rs485: this build has no RS-485 mode (built without the "
                                "kernel's headers); use the adapter's own direction control");
#endif
}

// A pseudo-terminal's end (Unix 98 ptys: majors 136 to 143). TIOCEXCL there
// would outlive a killed run and lock the next opener of that pty out.
bool pseudo_terminal(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const auto m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

}  // namespace

// A port opened, locked and set raw; exclusive: no other open of it is let
// through either (TIOCEXCL).
Line open_port(const std::string& port, unsigned baud, Exclusive exclusive)
{
    Line line;
    line.fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line.fd < 0 && errno == EBUSY) {
        const std::string who = io::holders_of(port);
        throw std::invalid_argument("port " + port + ": in use by " +
                                    (who.empty() ? "another program" : who));
    }
    if (line.fd < 0) {
        throw std::invalid_argument("port " + port + ": cannot open: " + std::strerror(errno));
    }
    line.lock = io::PortLock(line.fd, port,
                             exclusive == Exclusive::yes ||
                                 (exclusive == Exclusive::unless_pty && !pseudo_terminal(line.fd)));
    io::make_raw(line.fd, baud, port);
    line.name = port;
    return line;
}

Line open_line(const Options& o)
{
    // The tap's UPS side is a port; its host side a port, or a new pty.
    const std::string& port = o.tap.empty() ? o.port : o.tap[0];
    if (!port.empty() && port != "pty") {
        // The tap's ports are held as the simulator's is, but for a pty.
        Line line = open_port(port, o.baud, o.tap.empty() ? Exclusive::yes : Exclusive::unless_pty);
        if (o.rs485) set_rs485(line.fd, port);
        return line;
    }
    Line line;
    const io::PseudoTerminal pty = io::open_pseudo_terminal(o.baud);
    line.fd = pty.ups_side;
    line.held = pty.host_side;
    line.host_path = pty.host_path;
    line.name = "emulator side of " + line.host_path;
    return line;
}

// The --link path made to lead to the line's host side. A path that is
// there already is left alone unless it is a link an earlier run left: one
// to a pseudo-terminal gone, or that no process holds; std::exception
// saying why not.
void make_link(Line& line, const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        const std::string to = io::link_target(path);
        if (to.rfind("/dev/pts/", 0) != 0) {
            throw std::invalid_argument("--link " + path +
                                        ": is there, and is no link to a pseudo-terminal an "
                                        "earlier run left; give another path or remove it");
        }
        if (const std::string who = io::holders_of(to); !who.empty()) {
            throw std::invalid_argument("--link " + path + ": leads to " + to + ", in use by " +
                                        who);
        }
        unlink(path.c_str());  // a link an earlier run left behind
    }
    if (symlink(line.host_path.c_str(), path.c_str()) != 0) {
        throw std::invalid_argument("--link " + path + ": " + std::strerror(errno));
    }
    line.link = path;
}

// Removes the link made at start, while it still leads to this run's line.
void remove_link(const Line& line)
{
    if (line.link.empty()) return;
    if (io::link_target(line.link) == line.host_path) unlink(line.link.c_str());
}

}  // namespace ups
