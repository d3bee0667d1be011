/*
 * Runs the in-process simulator through a start and stop cycle driven by environment variables.
 * Start and Stop both change the variables first and reset the simulator afterwards, since the
 * reset is what makes it read them. A GoogleTest listener stops the shared session after each
 * case, so settings do not leak into the next one.
 */
#include "sim_session.h"

#include "ravik_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace test_support {

namespace {

std::string Fresh_log_path()
{
    // The process id keeps test programs running in parallel apart, and the counter keeps sessions
    // within one process apart.
    static std::atomic<int> count {0};
    return testing::TempDir() + "ravik-sim-" + std::to_string(getpid()) + "-" + std::to_string(++count) +
        ".log";
}

struct Stop_at_test_end : testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override { Test_session().Stop(); }
};

// Initialising this constant registers the listener before main runs; GoogleTest then owns the
// object and deletes it.
[[maybe_unused]] const bool Registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new Stop_at_test_end);
    return true;
}();

} // namespace

void Sim_session::Start(const Sim_settings& settings, Sim_log log)
{
    Stop();
    Sim_settings all;
    if (log == Sim_log::kept) {
        log_path_ = Fresh_log_path();
        std::remove(log_path_.c_str());
        all.emplace_back("RAVIK_SIM_LOG", log_path_);
    }
    all.insert(all.end(), settings.begin(), settings.end());
    Set_sim_variables(all);
    started_ = true;
    ravik_sim_reset();
}

void Sim_session::Stop()
{
    if (!started_) return;
    started_ = false;
    Clear_sim_variables();
    ravik_sim_reset(); // the simulator lets go of its log
    // Removed only after the reset, when the simulator no longer holds the file open.
    if (!log_path_.empty()) std::remove(log_path_.c_str());
    log_path_.clear();
}

std::vector<std::string> Sim_session::Log_lines() const
{
    std::vector<std::string> lines;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Sim_session& Test_session()
{
    // Never destroyed: the listener stops it at each case's end, before the
    // simulator's library goes away.
    static Sim_session& session = *new Sim_session;
    return session;
}

} // namespace test_support
