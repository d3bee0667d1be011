#include "link_world.h"

#include "can_library/library_testing.h"
#include "can_library/link/worker.h"
#include "sim/ravik_sim.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace {

std::atomic<int64_t> Virtual_now {1000};
int64_t Virtual_clock() { return Virtual_now.load(); }

struct Seen {
    std::mutex lock;
    std::vector<int32_t> codes;
    std::vector<Record> records;
} Host;

void RAVDLL_CALL On_error(int32_t code)
{
    std::lock_guard guard(Host.lock);
    Host.codes.push_back(code);
}

void RAVDLL_CALL On_receive(uint32_t identifier, const uint8_t* data, int32_t length, uint32_t timestamp)
{
    std::lock_guard guard(Host.lock);
    Host.records.push_back({identifier, data ? Bytes(data, data + std::max(length, 0)) : Bytes {},
        data == nullptr, length, timestamp});
}

} // namespace

void Link_world::SetUp()
{
    // Each case starts from a library as loaded and a host that has seen nothing.
    Reset_library();
    {
        std::lock_guard guard(Host.lock);
        Host.codes.clear();
        Host.records.clear();
    }
    Virtual_now = 1000;
    Link_set_clock(Virtual_clock);
    Register_error_event(On_error);
    Register_resive_event(On_receive);
}

void Link_world::TearDown()
{
    Stop_Commdev();
    if (log_path.empty()) return;
    // The simulated driver keeps its log open until it is reset without one.
    unsetenv("RAVIK_SIM_LOG");
    ravik_sim_reset();
    std::remove(log_path.c_str());
}

void Link_world::Sim(int devices, const char* fault)
{
    log_path = testing::TempDir() + "ravdll-sim-" + std::to_string(getpid()) + ".log";
    std::remove(log_path.c_str());
    setenv("RAVIK_SIM_DEVICES", std::to_string(devices).c_str(), 1);
    setenv("RAVIK_SIM_FAULT", fault, 1);
    setenv("RAVIK_SIM_LOG", log_path.c_str(), 1);
    unsetenv("RAVIK_SIM_TRAFFIC");
    unsetenv("RAVIK_SIM_BAUD");
    unsetenv("RAVIK_SIM_LATENCY");
    ravik_sim_reset();
}

void Link_world::Connect()
{
    ASSERT_EQ(Construct_Commdev(), 1);
    Start_Commdev(0);
    Advance(2);
    ASSERT_TRUE(Wait_until([] { return Saw_code(RAVDLL_CONNECTED); }));
}

void Link_world::Advance(int64_t seconds) { Virtual_now += seconds; }

int64_t Link_world::Now() const { return Virtual_now.load(); }

std::vector<int32_t> Link_world::Codes()
{
    std::lock_guard guard(Host.lock);
    return Host.codes;
}

std::vector<Record> Link_world::Records()
{
    std::lock_guard guard(Host.lock);
    return Host.records;
}

bool Link_world::Saw_code(int32_t code)
{
    const auto codes = Codes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

Bytes Link_world::Written(int device) const
{
    Bytes bytes(ravik_sim_host_written(device, nullptr, 0));
    bytes.resize(ravik_sim_host_written(device, bytes.data(), bytes.size()));
    return bytes;
}

std::vector<std::string> Link_world::Log() const
{
    std::vector<std::string> lines;
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void Link_world::Inject(const Bytes& wire, int device) const
{
    ravik_sim_inject(device, wire.data(), wire.size());
}

bool Link_world::Wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

size_t Count(const Bytes& bytes, const Bytes& frame)
{
    size_t n = 0;
    for (auto at = bytes.begin();
         (at = std::search(at, bytes.end(), frame.begin(), frame.end())) != bytes.end(); at += frame.size())
        ++n;
    return n;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Ticker::Ticker(std::chrono::milliseconds period)
    : thread_([this, period] {
          while (!stop_) {
              std::this_thread::sleep_for(period);
              Virtual_now += 1;
          }
      })
{
}

Ticker::~Ticker()
{
    stop_ = true;
    thread_.join();
}
