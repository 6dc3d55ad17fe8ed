/*
 * Sets up the serial line and reads it. make_raw turns a port, or both sides of a new
 * pseudo-terminal, into a raw line at one of the bauds in kSpeeds, and write_all pushes bytes out.
 * LineReader keeps what fill() reads as time-stamped chunks in chunks_, and take() hands them to
 * the frame finder one character at a time. next(), quiet_for() and read_ahead() all read through
 * fill(), so a character read by one is found later by another with the time it first came.
 */
#include "serial.h"

#include "stop.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace io {

namespace {

// The speeds a port may be set to: the baud and its termios constant.
constexpr struct {
    unsigned baud;
    speed_t speed;
} kSpeeds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
               {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

// Looks the baud up in kSpeeds; any baud not listed, such as 14400, throws std::invalid_argument
// naming the bauds that are.
speed_t speed_of(unsigned baud)
{
    for (const auto& s : kSpeeds) {
        if (s.baud == baud) return s.speed;
    }
    throw std::invalid_argument("baud rate " + std::to_string(baud) + " not supported; it can be " +
                                kBauds);
}

}  // namespace

void make_raw(int fd, unsigned baud, const std::string& device)
{
    termios t{};
    // ENOTTY or EINVAL from tcgetattr means the descriptor is no terminal, and is told apart from
    // other errors.
    if (tcgetattr(fd, &t) != 0) {
        if (errno == ENOTTY || errno == EINVAL)
            throw std::invalid_argument("port " + device + ": not a serial port");
        throw std::invalid_argument("port " + device + ": " + std::strerror(errno));
    }
    cfmakeraw(&t);
    // CLOCAL ignores the modem control lines and CREAD enables the receiver; cfmakeraw sets
    // neither.
    t.c_cflag |= CLOCAL | CREAD;
    // Input and output get the same speed; an unsupported baud throws here, before tcsetattr
    // changes anything.
    cfsetispeed(&t, speed_of(baud));
    cfsetospeed(&t, speed_of(baud));
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        throw std::invalid_argument("port " + device +
                                    ": cannot set the line: " + std::strerror(errno));
    }
}

void write_all(int fd, const char* data, std::size_t size, const std::string& device)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes would loop forever, so it is taken as a lost line with EIO's
        // message.
        if (n <= 0) throw LineLost(device + ": write: " + std::strerror(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
}

const char* const kBauds = "1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200";

bool baud_supported(unsigned baud)
{
    for (const auto& s : kSpeeds) {
        if (s.baud == baud) return true;
    }
    return false;
}

std::thread thread_without_stops(std::function<void()> body)
{
    sigset_t stops;
    sigset_t before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &before);  // the new thread inherits the mask
    std::thread thread(std::move(body));
    // The caller's own mask comes back, so SIGINT and SIGTERM still reach this thread and not the
    // new one.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}

PseudoTerminal open_pseudo_terminal(unsigned baud)
{
    PseudoTerminal p;
    // The first descriptor openpty fills is the master, kept as the UPS's side; the second, the
    // slave, has the path a host opens.
    if (openpty(&p.ups_side, &p.host_side, nullptr, nullptr, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "openpty");
    }
    fcntl(p.ups_side, F_SETFD, FD_CLOEXEC);
    fcntl(p.host_side, F_SETFD, FD_CLOEXEC);
    const char* name = ttyname(p.host_side);
    // A slave with no name found still gets a label for the error messages.
    p.host_path = name != nullptr ? name : "pseudo-terminal";
    make_raw(p.ups_side, baud, p.host_path);
    make_raw(p.host_side, baud, p.host_path);
    return p;
}

Clock::duration char_time(unsigned baud)
{
    // Ten bit times per character: at 9600 baud, 10 / 9600 s, about 1.04 ms.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(10.0 / static_cast<double>(baud)));
}

std::optional<Received> LineReader::next(Clock::time_point deadline, Clock::time_point* first)
{
    for (;;) {
        if (auto got = take(first)) return got;
        // take() hands back whatever the buffered characters already make; only when they make
        // nothing is the line read again, and a deadline passed with nothing read ends the wait.
        if (!fill(deadline)) return std::nullopt;
    }
}

bool LineReader::quiet_for(Clock::duration quiet)
{
    // Buffered characters or a frame begun count as not quiet without reading; anything fill()
    // reads stays in chunks_ for next().
    if (!chunks_.empty() || !finder_.idle()) return false;
    return !fill(Clock::now() + quiet);
}

void LineReader::read_ahead(Clock::time_point until)
{
    // Held back to a bound: a line that floods while the reader waits is
    // read later, as it was before.
    constexpr std::size_t kMostAhead = 1 << 16;
    try {
        // Each fill() reads at most one piece, so the loop stops once 64 KiB are held, the time is
        // up, or a poll times out.
        while (ahead_ < kMostAhead && Clock::now() < until && fill(until)) {
        }
    } catch (const LineLost&) {
        // Said by the next read.
    } catch (const Interrupted&) {
        // The waiter sees the stop.
    }
    // A reading cut short by the bound or by a swallowed error still waits until `until`.
    if (Clock::now() < until) std::this_thread::sleep_until(until);
}

std::optional<Received> LineReader::take(Clock::time_point* first)
{
    while (!chunks_.empty()) {
        // While the finder is idle, `first` takes each character's read time; once the finder
        // holds something it is left alone.
        if (first != nullptr && finder_.idle()) *first = chunks_.front().at;
        last_read_ = chunks_.front().at;
        const char c = chunks_.front().bytes[at_++];
        --ahead_;
        // Popping an emptied chunk and resetting at_ keeps at_ inside the front chunk.
        if (at_ == chunks_.front().bytes.size()) {
            chunks_.pop_front();
            at_ = 0;
        }
        if (finder_.put(c)) return Received{finder_.noise(), finder_.frame(), 0};
        // Noise that reaches the finder's limit is returned alone, with an empty frame, so no
        // character is dropped.
        if (finder_.noise_full()) return Received{finder_.take_noise(), "", 0};
    }
    return std::nullopt;
}

bool LineReader::fill(Clock::time_point deadline)
{
    for (;;) {
        // Rounded up to whole milliseconds so poll does not wake before the deadline: 2.3 ms left
        // waits 3, and a past deadline polls once without waiting.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready < 0 && errno == EINTR) {
            // An interrupted poll ends the wait only when a stop is pending; otherwise it restarts
            // with the time left recomputed.
            if (g_stop_now != 0) throw Interrupted(device_ + ": the wait was ended by a signal");
            continue;
        }
        if (ready < 0) throw LineLost(device_ + ": poll: " + std::strerror(errno));
        if (ready == 0) return false;
        // A hang-up or error with no data is a lost line; with POLLIN set, the data is read first.
        if ((p.revents & POLLIN) == 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            throw LineLost(device_ + ": the line hung up");
        }
        char buf[256];
        const ssize_t n = read(fd_, buf, sizeof buf);
        // EINTR and EAGAIN go back to poll rather than failing.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) throw LineLost(device_ + ": read: " + std::strerror(errno));
        if (n == 0) throw LineLost(device_ + ": the line hung up");
        // Each read is stamped with the time it left the line, which take() passes on to
        // last_read_ and `first`.
        chunks_.push_back({std::string(buf, static_cast<std::size_t>(n)), Clock::now()});
        ahead_ += static_cast<std::size_t>(n);
        return true;
    }
}

}  // namespace io
