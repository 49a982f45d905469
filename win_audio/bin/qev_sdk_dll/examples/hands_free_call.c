/* A hands-free application in C: it includes only the public header and
 * links libqev_client_sdk.so. It waits for a phone with a hands-free profile,
 * reserves that profile, connects, dials the number given on the command
 * line, hangs up after the call is up, and disconnects. Every event of the
 * phone is printed as it arrives.
 *
 *   qev_sdk_hands_free_example NUMBER
 */
#include <qev_client_sdk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static void on_event(uint32_t message_id, const void* body) {
  const unsigned char* b = (const unsigned char*)body;
  if (message_id == QEV_SDK_EVT_PRF_INST_EVT) {
    uint32_t event = 0, data_type = 0, size = 0;
    memcpy(&event, b + 12, 4);
    memcpy(&data_type, b + 16, 4);
    memcpy(&size, b + 24, 4);
    printf("phone event %u (data type %u, %u bytes)\n", event, data_type, size);
  } else if (message_id == QEV_SDK_EVT_DEV_EVT) {
    uint32_t code = 0;
    memcpy(&code, b, 4);
    printf("device event %u\n", code);
  }
  fflush(stdout);
}

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* The first listed device whose hands-free profile can be reserved. */
static int find_phone(uint64_t* phone) {
  const QevProfileFilter filter = {0, 0, NULL};
  for (int attempt = 0; attempt < 300; ++attempt) {
    QevDeviceRecord* records = NULL;
    uint32_t count = 0;
    if (QevProfileGetDeviceList(0, &filter, &records, &count) == QEV_SDK_ERR_NONE) {
      for (uint32_t i = 0; i < count; ++i) {
        if (QevProfileReserveProfile(records[i].address, QEV_SDK_PROFILE_HFP_HANDS_FREE) ==
            QEV_SDK_ERR_NONE) {
          *phone = records[i].address;
          printf("phone %012llx (%s)\n", (unsigned long long)*phone, records[i].name);
          return 1;
        }
      }
    }
    pause_ms(100);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s NUMBER\n", argv[0]);
    return 2;
  }
  const char* number = argv[1];
  uint64_t phone = 0;
  uint32_t rc = QevProfileInitialize(on_event, 10);
  if (rc != QEV_SDK_ERR_NONE) {
    printf("initialize: %u (is the service running?)\n", rc);
    return 1;
  }
  if (!find_phone(&phone)) {
    printf("no phone with a hands-free profile\n");
    QevProfileUninitialize();
    return 1;
  }
  rc = QevProfileHfpConnect();
  printf("connect: %u\n", rc);
  if (rc == QEV_SDK_ERR_NONE) {
    rc = QevProfileHfpDial(number, (uint32_t)strlen(number));
    printf("dial %s: %u\n", number, rc);
    if (rc == QEV_SDK_ERR_NONE) printf("hang up: %u\n", QevProfileHfpHangup());
    printf("disconnect: %u\n", QevProfileHfpDisconnect());
  }
  QevProfileReleaseProfile(phone, QEV_SDK_PROFILE_HFP_HANDS_FREE);
  QevProfileUninitialize();
  return rc == QEV_SDK_ERR_NONE ? 0 : 1;
}
