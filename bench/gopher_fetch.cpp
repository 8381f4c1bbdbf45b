// One Gopher request to a running server, plain or over TLS, with the answer
// read and dropped: prints the bytes and the rate, for comparing a big file's
// transfer both ways through the real server.
//
//   gopher_fetch plain|tls PORT [selector]
//   -> "tls 104857603 bytes 0.412 s 254.3 MB/s"
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: gopher_fetch plain|tls PORT [selector]\n");
        return 2;
    }
    bool tls = strcmp(argv[1], "tls") == 0;
    std::string request = std::string(argc > 3 ? argv[3] : "") + "\r\n";
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto start = std::chrono::steady_clock::now();
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        perror("connect");
        return 1;
    }
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    if (tls) {
        ctx = SSL_CTX_new(TLS_client_method());
        // Records read in bulk, not a header and a body per receive: the client
        // should cost less than the server it measures.
        SSL_CTX_set_read_ahead(ctx, 1);
        SSL_CTX_set_default_read_buffer_len(ctx, 1 << 18);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            fprintf(stderr, "handshake failed\n");
            return 1;
        }
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    } else {
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    static char buffer[1 << 18];
    unsigned long long total = 0;
    for (;;) {
        long n = tls ? SSL_read(ssl, buffer, sizeof buffer) : recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        total += static_cast<unsigned long long>(n);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%s %llu bytes %.3f s %.1f MB/s\n", tls ? "tls" : "plain", total, seconds, total / seconds / 1e6);
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    close(fd);
    return 0;
}
