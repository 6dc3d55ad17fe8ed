// The UPS's end of a line as a host meets it: a request that comes while the
// end waits (to send a late reply, or a character at the wire's pace) keeps
// the time it came, so what is traced and judged of it is true.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "frame.h"
#include "line_end.h"
#include "serial.h"
#include "ups.h"
#include "wire_fault.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Paced {
    const char* name;
    bool line_rate;
};

class WhileWaiting : public testing::TestWithParam<Paced> {};

TEST_P(WhileWaiting, ARequestKeepsTheTimeItCame)
{
    const io::PseudoTerminal pty = io::open_pseudo_terminal(4800);
    emulator::LineUps ups(emulator::UpsState{}, 0x21, 0x01);
    std::string why;
    const auto late = emulator::typed_wire_fault({"late=400"}, why);
    ASSERT_TRUE(late) << why;
    ups.once(0x43, late);
    emulator::Pace pace;
    pace.line_rate = GetParam().line_rate;
    emulator::UpsEnd end(pty.ups_side, "test", pace, [] { return false; });
    const std::string first = protocol::encode_frame(0x21, 0x01, 0x2A, 0x43, {});
    const std::string second = protocol::encode_frame(0x21, 0x01, 0x2A, 0x44, {});
    Clock::time_point second_sent;
    std::thread host([&] {
        io::write_all(pty.host_side, first.data(), first.size(), "host");
        std::this_thread::sleep_for(milliseconds(120));
        second_sent = Clock::now();
        io::write_all(pty.host_side, second.data(), second.size(), "host");
    });
    std::vector<emulator::Delivery> went;
    const auto answer = [&ups](const io::Received& r) { return ups.answer(r.frame); };
    const auto report = [&went](const io::Received&, const emulator::Answer&,
                                const emulator::Delivery& d) { went.push_back(d); };
    ASSERT_TRUE(end.serve_one(answer, milliseconds(2000), report));
    host.join();
    ASSERT_TRUE(end.serve_one(answer, milliseconds(2000), report));
    ASSERT_EQ(went.size(), 2U);
    // The late reply went 400 ms after the first request; the second
    // request came 120 ms after it and is dated then, not after the wait.
    EXPECT_GE(ms_between(went[0].heard, went[0].first), 390.0);
    EXPECT_LT(ms_between(second_sent, went[1].began), 60.0);
    EXPECT_GE(ms_between(second_sent, went[1].began), -5.0);
    const double on_wire = pace.line_rate ? 10000.0 * static_cast<double>(second.size()) / 4800 : 0;
    EXPECT_LT(ms_between(second_sent, went[1].heard), on_wire + 60.0);
    close(pty.ups_side);
    close(pty.host_side);
}

INSTANTIATE_TEST_SUITE_P(Pacing, WhileWaiting,
                         testing::Values(Paced{"unpaced", false}, Paced{"line_rate", true}),
                         [](const testing::TestParamInfo<Paced>& p) { return p.param.name; });

}  // namespace
