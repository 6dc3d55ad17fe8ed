#include "round_source.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "host.h"
#include "stop.h"

namespace bench {

namespace {

using emulator::RoundScript;

using Clock = std::chrono::steady_clock;

// Waits until `until` in real time, in short steps, so that a signal ends it.
void wait_until(Clock::time_point until)
{
    for (auto now = Clock::now(); !io::stopping() && now < until; now = Clock::now()) {
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
}

void wait_seconds(long seconds)
{
    wait_until(Clock::now() + std::chrono::seconds(seconds));
}

class ScriptedSource : public RoundSource {
public:
    ScriptedSource(const Options& opt, const emulator::Scenario& scenario, std::uint8_t ver,
                   std::uint8_t adr, const LineOptions& line, std::unique_ptr<Transport> port)
        : opt_(opt),
          scenario_(scenario),
          ups_(scenario.ups, ver, adr),
          real_clock_(opt.realtime || !opt.port.empty()),
          // A real line has a real UPS: no script's rounds or pauses unless asked.
          scripted_(opt.port.empty() || !opt.scenario.empty())
    {
        if (real_clock_) standin::use_real_clock();
        if (port != nullptr) {
            // Opened at the command line's baud or the default; the device's
            // own setting applies when no --baud was given.
            if (opt.baud == 0) port->set_baud(line.baud);
            line_ = std::move(port);
        } else if (opt.pty) {
            line_ = over_pty(ups_, line);
        } else {
            line_ = in_process(ups_);
        }
    }

    Transport& line() override { return *line_; }
    std::string recorded_line() const override { return line_->where(); }
    long rounds() const override
    {
        return scripted_ ? static_cast<long>(scenario_.rounds.size())
                         : std::numeric_limits<long>::max();  // until stopped, or --rounds
    }

    // On the real clock: the round gap after the last round ended (on a
    // bus, the last unit's part of it), or the period after it began.
    bool wait_before(long n) override
    {
        if (n > 1 && real_clock_) {
            const auto ended = std::max(ended_, line_->last_exchange_end());
            wait_until(opt_.round_period_ms > 0
                           ? began_ + std::chrono::milliseconds(opt_.round_period_ms)
                           : ended + std::chrono::milliseconds(opt_.round_gap_ms));
        }
        return !io::stopping();
    }

    void pause_ms(int ms) override
    {
        if (real_clock_ && ms > 0) wait_until(Clock::now() + std::chrono::milliseconds(ms));
    }

    bool begin(long n) override
    {
        began_ = Clock::now();
        if (n > 1 && !real_clock_) standin::advance_clock(opt_.interval);
        const auto i = static_cast<std::size_t>(n - 1);
        script_ = scripted_ && i < scenario_.rounds.size() ? scenario_.rounds[i] : RoundScript{};
        ups_.begin_round(script_);
        return true;
    }

    void end(bool line_lost) override
    {
        if (!real_clock_) {
            standin::advance_clock(script_.advance);
        } else if (script_.advance > 0 && !line_lost) {
            wait_seconds(script_.advance);
        }
        ended_ = Clock::now();
    }

private:
    const Options& opt_;
    const emulator::Scenario& scenario_;
    emulator::LineUps ups_;
    bool real_clock_;
    bool scripted_;
    std::unique_ptr<Transport> line_;
    RoundScript script_;
    Clock::time_point began_;  // the last round's beginning, and its end
    Clock::time_point ended_;
};

}  // namespace

std::unique_ptr<RoundSource> scripted_source(const Options& opt, const emulator::Scenario& scenario,
                                             std::uint8_t ver, std::uint8_t adr,
                                             const LineOptions& line,
                                             std::unique_ptr<Transport> port)
{
    return std::make_unique<ScriptedSource>(opt, scenario, ver, adr, line, std::move(port));
}

}  // namespace bench
