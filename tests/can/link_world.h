// End-to-end world for the CAN library: the simulated interface, a virtual
// clock for the link's whole-second deadlines, and what the host callbacks saw.
#pragma once

#include "ravdll.h"
#include "eventually.h"
#include "sim_session.h"
#include "wire_examples.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using test_support::Eventually;

struct Record {
    uint32_t identifier;
    Bytes data;
    bool null_data;
    int32_t length;
    uint32_t timestamp;
    bool operator==(const Record&) const = default;
};

class Link_world : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A fresh simulated world (`more` besides the devices and faults, a log
    // kept); call before Construct_Commdev.
    void Sim(int devices = 1, const char* fault = "", const test_support::Sim_settings& more = {});
    // Construct, start on device 0, let the start-up wait pass, wait for code 0.
    void Connect();

    void Advance(int64_t seconds); // moves the link's clock on
    int64_t Now() const;

    static std::vector<int32_t> Codes();
    static std::vector<Record> Records();
    static bool Saw_code(int32_t code);

    Bytes Written(int device = 0) const;
    std::vector<std::string> Log() const;
    void Inject(const Bytes& wire, int device = 0) const;

    // Gives the worker time to do something it should not do.
    static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

    test_support::Sim_session session;
};

// Occurrences of `frame` in `bytes`.
size_t Count(const Bytes& bytes, const Bytes& frame);
Bytes Join(std::initializer_list<Bytes> parts);

// Advances the link's clock by a second every few milliseconds while it lives.
class Ticker {
public:
    explicit Ticker(std::chrono::milliseconds period = std::chrono::milliseconds(3));
    ~Ticker();

private:
    std::atomic<bool> stop_ {false};
    std::thread thread_;
};
