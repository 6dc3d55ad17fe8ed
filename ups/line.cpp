#include "line.h"

#include <sys/ioctl.h>

// RS-485 mode is the kernel's; a C library without its headers (musl's
// sysroot) builds without it, and --rs485 says so.
#if __has_include(<linux/serial.h>)
#include <linux/serial.h>
#define VX40_KERNEL_RS485 1
#endif

#include <cerrno>
#include <cstring>
#include <stdexcept>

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

}  // namespace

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
    return io::open_pty_line(o.baud);
}

}  // namespace ups
