// The listing of FTDI ports from sysfs, against a small tree laid out as the
// kernel lays out USB serial ports.
#include "serial_port.h"
#include "serial_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace ravik::serial;

namespace fs = std::filesystem;

namespace {

// One row describes one tty and the sysfs files Make_tree writes for it. The ids stay text because
// they go into the files as they are; a null name or serial leaves that file out altogether.
struct Usb_port {
    const char* tty;     // ttyUSB3
    const char* vendor;  // idVendor
    const char* product; // idProduct
    const char* release; // bcdDevice
    const char* name;    // product string, null: none
    const char* serial;
    int interfaces; // bNumInterfaces
    int interface;  // bInterfaceNumber
    bool latency;   // the FTDI driver's latency_timer and event_char are there
};

// Two devices on their own USB ports, one dual-port chip, one foreign chip;
// tty names chosen so that a text sort would give the wrong order.
const Usb_port Tree[] = {
    {"ttyUSB10", "0403", "6001", "0600", "RAVIK CAN", "A10", 1, 0, true},
    {"ttyUSB2", "0403", "6001", "0600", "RAVIK CAN", "A2", 1, 0, true},
    {"ttyUSB3", "10c4", "ea60", "0100", "CP2102", "X", 1, 0, false},
    {"ttyUSB4", "0403", "6010", "0700", "Dual RS232-HS", "FT9", 2, 1, true},
    {"ttyUSB5", "0403", "6001", "0600", nullptr, nullptr, 1, 0, false},
};

// The trailing newline imitates sysfs, so the scan has to strip it. The temporary stream closes at
// the end of the statement, so the file is complete on return.
void Put(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

// Gives each row its own USB device, 1-1 to 1-5 in table order. The fourth row ends up as
// usb1/1-4/1-4:1.1/ttyUSB4/tty/ttyUSB4, with the ids in 1-4 and the timing files in the first
// ttyUSB4.
std::string Make_tree(const std::string& root)
{
    int bus_port = 1;
    for (const Usb_port& p : Tree) {
        const fs::path device =
            fs::path(root) / "devices/pci0000:00/usb1" / ("1-" + std::to_string(bus_port++));
        Put(device / "idVendor", p.vendor);
        Put(device / "idProduct", p.product);
        Put(device / "bcdDevice", p.release);
        // The leading space pads the count to two columns, so a reader has to skip blanks before
        // the digit.
        Put(device / "bNumInterfaces", " " + std::to_string(p.interfaces));
        if (p.name) Put(device / "product", p.name);
        if (p.serial) Put(device / "serial", p.serial);
        const fs::path interface =
            device / (device.filename().string() + ":1." + std::to_string(p.interface));
        Put(interface / "bInterfaceNumber", "0" + std::to_string(p.interface));
        const fs::path port = interface / p.tty;
        fs::create_directories(port / "tty" / p.tty);
        if (p.latency) Put(port / "latency_timer", "16");
        if (p.latency) Put(port / "event_char", "");
        const fs::path cls = fs::path(root) / "class/tty" / p.tty;
        fs::create_directories(cls.parent_path());
        // The link target is relative to class/tty, where the link itself lives, so the tree works
        // under any root. That directory must exist first, as creating a link makes no parents.
        fs::create_directory_symlink(fs::relative(port / "tty" / p.tty, cls.parent_path()), cls);
        // Three steps up from port/tty/ttyUSB4 lead to the interface directory, and the name then
        // leads back down to the port.
        fs::create_directory_symlink("../../../" + std::string(p.tty), port / "tty" / p.tty / "device");
    }
    // A port that is no USB device at all.
    fs::create_directories(fs::path(root) / "devices/platform/serial8250/tty/ttyS0");
    fs::create_directory_symlink(
        "../../devices/platform/serial8250/tty/ttyS0", fs::path(root) / "class/tty/ttyS0");
    return root;
}

// The id holds the vendor in its upper half and the product in the lower: 0403 and 6001 give
// 0x04036001. The latency flag stands for a non-empty sysfs_dir.
struct Listed {
    const char* path;
    const char* description;
    const char* serial;
    uint32_t id;
    uint32_t type;
    bool latency;
};

// Four of the six ttys remain: ttyUSB3 has another vendor and ttyS0 no USB device. Interface 1 of
// the two-interface chip adds "B" to name and serial, while single-interface chips get no letter.
// Without a product string, ttyUSB5 is described by its path.
TEST(SerialPorts, ListsFtdiPortsInTtyNumberOrder)
{
    const std::string root = Make_tree(Temp_dir());
    const Listed expected[] = {
        {"/dev/ttyUSB2", "RAVIK CAN", "A2", 0x04036001, 5, true},
        {"/dev/ttyUSB4", "Dual RS232-HS B", "FT9B", 0x04036010, 6, true},
        {"/dev/ttyUSB5", "/dev/ttyUSB5", "", 0x04036001, 5, false},
        {"/dev/ttyUSB10", "RAVIK CAN", "A10", 0x04036001, 5, true},
    };
    const std::vector<Port_info> ports = Ports_scan(root);
    // Stops on a wrong count, since the loop indexes expected by the size of ports.
    ASSERT_EQ(ports.size(), std::size(expected));
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(ports[i].path, expected[i].path);
        EXPECT_EQ(ports[i].description, expected[i].description);
        EXPECT_EQ(ports[i].serial, expected[i].serial);
        EXPECT_EQ(ports[i].id, expected[i].id);
        EXPECT_EQ(ports[i].type, expected[i].type);
        EXPECT_EQ(!ports[i].sysfs_dir.empty(), expected[i].latency);
    }
    // Symbolic links are removed themselves and not followed, so the links in the tree do no harm
    // here.
    fs::remove_all(root);
}

// A missing root gives an empty list, not an exception.
TEST(SerialPorts, NoTreeListsNothing) { EXPECT_TRUE(Ports_scan("/nonexistent/sys").empty()); }

TEST(SerialPorts, NamedPortsAreDescribedByTheirPath)
{
    const std::string root = Make_tree(Temp_dir());
    Pty t;
    Port_info info;
    // The pseudo-terminal is real but absent from the tree, so it has no sysfs directory and its
    // path serves as description.
    ASSERT_TRUE(Port_describe(root, t.slave, info));
    EXPECT_EQ(info.path, t.slave);
    EXPECT_EQ(info.description, t.slave);
    EXPECT_TRUE(info.sysfs_dir.empty());
    EXPECT_FALSE(Port_describe(root, "/dev/ravik-no-such-port", info));
    // A long path is cut to the node's 63 characters.
    const std::string deep = root + "/" + std::string(80, 'p');
    // An ordinary file is enough here: Port_describe accepts a path that exists, whether or not it
    // is a terminal. The 80 letters alone exceed the limit, however short the temporary root is.
    Put(deep, "");
    ASSERT_TRUE(Port_describe(root, deep, info));
    EXPECT_EQ(info.description, deep.substr(0, 63));
    fs::remove_all(root);
}

} // namespace
