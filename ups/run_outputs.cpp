/*
 * Opens the run's trace, JSON and recording files when Outputs is built and sends every line
 * through one locked write. The first failed write is kept instead of thrown. finish() closes the
 * files and reports how many lines each took.
 */
#include "run_outputs.h"

#include <unistd.h>

#include <cstdio>

namespace ups {

namespace {

// An empty path gives a default io::OutputFile; trace_ and json_ are started and closed only when
// on(), so a missing name leaves them unused.
io::OutputFile stream(const std::string& path)
{
    return path.empty() ? io::OutputFile() : io::OutputFile(path, io::OutputFile::Kind::Stream);
}

}  // namespace

std::string stamp(double seconds)
{
    char text[32];
    // Ten characters with six decimals, then a space: 1.234567 becomes "  1.234567 ", and stamps
    // stay aligned below 1000 seconds.
    std::snprintf(text, sizeof text, "%10.6f ", seconds);
    return text;
}

Outputs::Outputs(const std::string& trace, bool trace_on_stderr, const std::string& json,
                 const std::vector<std::string>& records)
    : trace_(trace_on_stderr ? io::OutputFile("-", io::OutputFile::Kind::Stream, STDERR_FILENO)
                             : stream(trace)),
      json_(stream(json))
{
    for (const std::string& r : records) records_.push_back(stream(r));
    // Serving begins at once: the files go in place now.
    for (io::OutputFile* f : {&trace_, &json_}) {
        if (f->on()) f->start();
    }
    for (io::OutputFile& f : records_) f.start();
}

void Outputs::write(io::OutputFile& f, const std::string& line)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the lock, so after the first failure no file gets another line from either
    // thread.
    if (!f.on() || !error_.empty()) return;
    try {
        f.write_line(line);
    } catch (const io::OutputError& e) {
        error_ = e.what();
    }
}

std::uint64_t Outputs::json(const std::string& line)
{
    write(json_, line);
    // The event log still gets the line when the file is off or has failed; the number returned is
    // the log's.
    return events_ != nullptr ? events_->append(line) : 0;
}

std::string Outputs::error() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

std::string Outputs::where() const
{
    std::string w = "trace: " + (trace_.on() ? trace_.name() : std::string("none"));
    // A bus's recordings, one a unit: more than two by the first and the last.
    if (!records_.empty()) w += "; recording: " + records_.front().path();
    if (records_.size() == 2) w += ", " + records_.back().path();
    if (records_.size() > 2) {
        w += " ... " + records_.back().path() + " (" + std::to_string(records_.size()) + " files)";
    }
    return w + "; JSON: " + (json_.on() ? json_.path() : std::string("none"));
}

std::string Outputs::finish()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string done;
    if (trace_.on()) {
        trace_.close();
        done += "; " + std::to_string(trace_.writes()) + " trace lines in " + trace_.name();
    }
    if (json_.on()) {
        json_.close();
        done += "; " + std::to_string(json_.writes()) + " JSON lines in " + json_.path();
    }
    for (io::OutputFile& r : records_) {
        r.close();
        done += "; " + std::to_string(r.writes()) + " recording lines in " + r.path();
    }
    return done;
}

}  // namespace ups
