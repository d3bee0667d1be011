// The simulated interface in the test's own process: its environment (see
// sim_environment.h), a call log if the test reads one, and the simulator
// reset so that it reads them.
#pragma once

#include "sim_environment.h"

#include <string>
#include <vector>

namespace test_support {

enum class Sim_log { none, kept };

class Sim_session {
public:
    Sim_session() = default; // changes nothing until Start
    explicit Sim_session(const Sim_settings& settings, Sim_log log = Sim_log::none) { Start(settings, log); }
    ~Sim_session() { Stop(); }
    Sim_session(const Sim_session&) = delete;
    Sim_session& operator=(const Sim_session&) = delete;

    // Every simulator variable cleared, RAVIK_SIM_LOG pointed at a fresh file
    // of this session when the log is kept, `settings` set, then the
    // simulator reset. Starting again stops first.
    void Start(const Sim_settings& settings = {}, Sim_log log = Sim_log::none);
    // The variables cleared and the simulator reset again, which closes the
    // log, and the log removed. Nothing when not started.
    void Stop();

    // The session's log file; empty when none is kept.
    const std::string& Log_path() const { return log_path_; }
    // The logged driver calls, one per line, in call order.
    std::vector<std::string> Log_lines() const;

private:
    bool started_ = false;
    std::string log_path_;
};

// The session of the running GoogleTest case, for fixtures made of free
// functions: stopped when the case ends.
Sim_session& Test_session();

} // namespace test_support
