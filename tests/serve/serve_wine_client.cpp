// ravik-can.exe serve on Windows (Wine in the cross builds): a socketcand
// client on Winsock sends one frame through the server and the simulated
// interface and reads it back. Prints what it got; the test matches it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Reads single bytes so that nothing of the following line is taken from the pipe. When the pipe
// closes, it returns what came so far, perhaps nothing.
std::string Read_line(HANDLE from)
{
    std::string s;
    char c;
    DWORD n = 0;
    while (ReadFile(from, &c, 1, &n, nullptr) && n == 1 && c != '\n')
        if (c != '\r') s += c;
    return s;
}

// The next whole "< ... >" from the socket, or empty on error or time-out.
std::string Read_message(SOCKET s, std::string& buffer)
{
    for (;;) {
        const size_t start = buffer.find('<');
        // Looks for '>' only after the '<', so a stray '>' ahead of a message does not end it.
        const size_t end = buffer.find('>', start == std::string::npos ? 0 : start);
        if (start != std::string::npos && end != std::string::npos) {
            std::string m = buffer.substr(start, end - start + 1);
            // Drops the message and anything before it, and keeps the rest for the next call: "< a
            // >< b >" leaves "< b >".
            buffer.erase(0, end + 1);
            return m;
        }
        char chunk[512];
        const int n = recv(s, chunk, sizeof chunk, 0);
        // 0 means that the server closed the connection; a negative value is an error or the
        // receive time-out.
        if (n <= 0) return {};
        buffer.append(chunk, size_t(n));
    }
}

bool Send_text(SOCKET s, const char* text)
{
    return send(s, text, int(std::strlen(text)), 0) == int(std::strlen(text));
}

// Returns 1 so that a caller can report and leave in one statement, with main passing it on as the
// exit code.
int Fail(const char* what)
{
    std::printf("failed: %s\n", what);
    return 1;
}

// server is filled in for the caller, which stops the process whichever return is taken here.
int Run(const std::string& folder, PROCESS_INFORMATION& server)
{
    SECURITY_ATTRIBUTES inherit {sizeof inherit, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return Fail("pipe");
    // The pipe was created with both ends inheritable, but the server should get just the write
    // end.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA start {};
    start.cb = sizeof start;
    // With this flag the server takes all three standard handles from here, so error and input are
    // passed on explicitly.
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdOutput = out_write;
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    // The one client gets its own frame back: --receive-own.
    std::string command = "\"" + folder + "ravik-can.exe\" serve --listen 127.0.0.1:0 --receive-own";
    // Handle inheritance must be on for the server to be able to use out_write.
    if (!CreateProcessA(
            nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &server))
        return Fail("starting ravik-can.exe");
    // While this copy is open, ReadFile would not fail after the server's death and Read_line
    // would wait without end.
    CloseHandle(out_write);

    // "ravik-can: serving ravik0 on 127.0.0.1:PORT", then "ravik-can: ravik0 connected".
    const std::string serving = Read_line(out_read);
    // The last colon precedes the port; the line has an earlier one after "ravik-can". Listening
    // on port 0 lets the system choose, so the number must be read from here.
    const size_t colon = serving.rfind(':');
    if (serving.find("serving ravik0") == std::string::npos || colon == std::string::npos)
        return Fail(("no serving line: " + serving).c_str());
    const int port = std::atoi(serving.c_str() + colon + 1);
    if (Read_line(out_read).find("connected") == std::string::npos) return Fail("not connected");
    // Leaves out the port, which differs between runs, so the output can be matched.
    std::printf("%s\n", serving.substr(0, colon).c_str());

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return Fail("WSAStartup");
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Winsock takes this time-out as a DWORD of milliseconds, not as a timeval.
    const DWORD timeout_ms = 10000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(u_short(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Fail("connect");
    std::string buffer;
    // The server speaks first. From here each command is followed by one read, which keeps replies
    // and requests in step.
    std::printf("%s", Read_message(s, buffer).c_str());
    Send_text(s, "< open ravik0 >");
    std::printf("%s", Read_message(s, buffer).c_str());
    Send_text(s, "< rawmode >");
    std::printf("%s\n", Read_message(s, buffer).c_str());
    Send_text(s, "< send 123 2 11 22 >");
    const std::string frame = Read_message(s, buffer);
    // "< frame ID SECONDS.USEC DATA >": the time varies, so the identifier and the data.
    const size_t id_end = frame.find(' ', 8);
    // Starts before the space in front of '>' to find the one before the data. In "< frame 123
    // 1.000000 1122 >", 27 characters long, the search begins at 24 and stops at 20, and the data
    // is the 4 characters from 21.
    const size_t data = frame.rfind(' ', frame.size() > 3 ? frame.size() - 3 : 0);
    if (frame.rfind("< frame ", 0) != 0 || id_end == std::string::npos || data == std::string::npos ||
        data < id_end)
        return Fail(("no frame back: " + frame).c_str());
    std::printf("frame %s %s\n", frame.substr(8, id_end - 8).c_str(),
        frame.substr(data + 1, frame.size() - 2 - (data + 1)).c_str());
    closesocket(s);
    WSACleanup();
    return 0;
}

} // namespace

int main()
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, n);
    // Keeps the last separator, so a file name can be appended directly.
    folder.erase(folder.find_last_of("\\/") + 1);
    // Zeroed so that a null hProcess later means the server was not started.
    PROCESS_INFORMATION server {};
    const int rc = Run(folder, server);
    if (server.hProcess) {
        TerminateProcess(server.hProcess, 0);
        // TerminateProcess returns before the process is gone, so its end is awaited for up to 10
        // seconds.
        WaitForSingleObject(server.hProcess, 10000);
        CloseHandle(server.hProcess);
        CloseHandle(server.hThread);
    }
    return rc;
}
