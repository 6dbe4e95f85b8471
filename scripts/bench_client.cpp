// The benchmark's floor: the flash exchange and nothing else. It sends the same
// rows and blocks that trelvo sends, with the same sends and receives on a
// socket at its default settings, but loads nothing but the image, prints no
// progress and checks nothing beyond the acknowledgement byte. The time it
// takes is what the device and the protocol cost by themselves.
//
// Usage: bench_client IMAGE ADDRESS PORT PASSWORD
// It exits with status 0 when every block was accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int BLOCK_SIZE = 256;
constexpr size_t IMAGE_MAX = 131072;

int Fail(const char* what) {
    std::fprintf(stderr, "bench_client: %s\n", what);
    return 1;
}

bool SendAll(int fd, const void* bytes, size_t count) {
    const char* p = static_cast<const char*>(bytes);
    while (count > 0) {
        ssize_t n = send(fd, p, count, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

bool SendText(int fd, const std::string& text) {
    return SendAll(fd, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        return Fail("usage: bench_client IMAGE ADDRESS PORT PASSWORD");
    }

    std::vector<unsigned char> image(IMAGE_MAX, 0);
    FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr) {
        return Fail("cannot open the image");
    }
    size_t loaded = std::fread(image.data(), 1, IMAGE_MAX, file);
    std::fclose(file);
    size_t size = (loaded + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
    if (size == 0) {
        return Fail("the image is empty");
    }

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
    if (inet_pton(AF_INET, argv[2], &peer.sin_addr) != 1) {
        return Fail("bad address");
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        return Fail("cannot connect");
    }

    char reply[16];
    if (!SendText(fd, "GET /Program.htm\r\n\r\n") || !SendText(fd, std::string(argv[4]) + "\r\n") ||
        !SendText(fd, "Flash\r\n")) {
        return Fail("login send failed");
    }
    if (recv(fd, reply, sizeof reply, 0) <= 0) {
        return Fail("no login reply");
    }
    if (!SendText(fd, std::to_string(size) + "\r\n")) {
        return Fail("size send failed");
    }

    for (size_t offset = 0; offset < size; offset += BLOCK_SIZE) {
        if (!SendAll(fd, image.data() + offset, BLOCK_SIZE)) {
            return Fail("block send failed");
        }
        if (recv(fd, reply, 2, 0) <= 0 || reply[0] != ' ') {
            return Fail("block refused");
        }
    }
    recv(fd, reply, sizeof reply, 0);
    close(fd);
    return 0;
}
