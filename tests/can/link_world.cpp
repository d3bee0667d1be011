/*
 * Drives the CAN library end to end from a test: calls go in through the library's exported
 * functions, and what comes back is gathered from its callbacks or from the simulator. Both
 * callbacks append to one mutex-guarded store, which tests read as copies. Time is a single atomic
 * counter of seconds that the link reads as its clock, so deadlines pass only when a test or a
 * Ticker moves it. Sim must run before Connect.
 */
#include "link_world.h"

#include "library_testing.h"
#include "worker.h"
#include "ravik_sim.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

using namespace ravik::link;
using namespace ravik::ravdll;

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
    // A null pointer and an empty buffer both give empty data, so the null flag keeps them apart.
    // A negative length such as -1 copies nothing but is recorded as -1.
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
    // The library stops while the simulated session it talks to still exists.
    Stop_Commdev();
    session.Stop();
}

void Link_world::Sim(int devices, const char* fault, const test_support::Sim_settings& more)
{
    test_support::Sim_settings settings = {
        {"RAVIK_SIM_DEVICES", std::to_string(devices)}, {"RAVIK_SIM_FAULT", fault}};
    settings.insert(settings.end(), more.begin(), more.end());
    session.Start(settings, test_support::Sim_log::kept);
}

void Link_world::Connect()
{
    ASSERT_EQ(Construct_Commdev(), 1);
    Start_Commdev(0);
    Advance(2);
    ASSERT_TRUE(Eventually([] { return Saw_code(RAVDLL_CONNECTED); }));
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
    // The first call, with no buffer, only asks for the size; the second fills the buffer and its
    // result sets the final length.
    Bytes bytes(ravik_sim_host_written(device, nullptr, 0));
    bytes.resize(ravik_sim_host_written(device, bytes.data(), bytes.size()));
    return bytes;
}

std::vector<std::string> Link_world::Log() const { return session.Log_lines(); }

void Link_world::Inject(const Bytes& wire, int device) const
{
    ravik_sim_inject(device, wire.data(), wire.size());
}

size_t Count(const Bytes& bytes, const Bytes& frame)
{
    size_t n = 0;
    // Matches do not overlap: AA AA inside AA AA AA counts once. The frame must not be empty,
    // because its size is the step forward.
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
    // The join can wait out a sleep already begun, so destruction may take about one period.
    stop_ = true;
    thread_.join();
}
