// A program outside the source tree, built against an installed libgwlink:
// logs in to the gateway on 127.0.0.1:PORT, submits one message and waits for
// its answer. Exit 0 only when the answer came with result 0.
//   gwlink_consumer PORT LOGIN SECRET
#include <gwlink/gwlink.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<long long> g_result{-1};  // Result of the CMPP_SUBMIT_RESP once it came

void OnMessage(gwlink::cmpp_smgtosp msg) {
  if (msg.Command_Id == gwlink::CMPP_SUBMIT_RESP) g_result = msg.Body.Submit_Resp.Result;
}

void Trace(const char*, ...) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: gwlink_consumer PORT LOGIN SECRET\n");
    return 2;
  }
  // The digest class is exported as well: RFC 1321's digest of "abc".
  MD5 md5;
  md5.update(reinterpret_cast<const unsigned char*>("abc"), 3);
  md5.finalize();
  unsigned char digest[16];
  md5.raw_digest(digest);
  if (digest[0] != 0x90 || digest[1] != 0x01 || digest[15] != 0x72) {
    std::fprintf(stderr, "consumer: MD5 of \"abc\" is wrong\n");
    return 1;
  }

  gwlink::CCmppClient client;
  int rc = client.Start("127.0.0.1", std::atoi(argv[1]), argv[2], argv[3], gwlink::kCmppVersion30, 5, OnMessage, 0,
                        Trace);
  if (rc != 0) {
    std::fprintf(stderr, "consumer: login failed: %d\n", rc);
    return 1;
  }
  char dest[32] = "13900001111";
  const char text[] = "hello";
  rc = client.Submit(0, 1, 1, 0, 0, "SVC", 0, "", 0, 0, 0, 15, argv[2], "01", "000000", "", "", "1065", 1, dest, 0,
                     sizeof text - 1, text, "");
  for (int i = 0; rc == 0 && g_result < 0 && i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client.Release();
  if (rc != 0) {
    std::fprintf(stderr, "consumer: submit failed: %d\n", rc);
    return 1;
  }
  std::printf("consumer: submit answered with result %lld\n", g_result.load());
  return g_result == 0 ? 0 : 1;
}
