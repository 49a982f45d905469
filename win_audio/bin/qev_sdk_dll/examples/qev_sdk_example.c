/* qev_sdk_example: a small application of the client library, built from the
 * public header alone. It talks to a running service (the same
 * QEV_RUNTIME_DIR), prints every event it receives with its name, and
 *
 *   qev_sdk_example list            lists the devices and their profiles
 *   qev_sdk_example call NUMBER     on the first phone with a hands-free
 *                                   profile: connects, dials NUMBER, hangs
 *                                   up once the call is up, disconnects
 *                                   (once the phone has closed the call's
 *                                   audio, if it had it open: at most 10
 *                                   seconds)
 *   qev_sdk_example answer          the same, but waits for the phone to
 *                                   ring and answers the call
 *   qev_sdk_example hangup          on that phone: hangs up the call and
 *                                   disconnects the link that an application
 *                                   which ended without doing so left up
 *                                   (giving the phone up to 5 seconds to
 *                                   close the call's audio in between)
 *   qev_sdk_example messages        lists the inbox of the first phone with a
 *                                   message-access server
 *
 * Each wait says what it waits for, and for how long, as it begins (and is
 * not said when that has come already): a phone to join, the phone to ring,
 * the call to come up (30 seconds each), the phone to close the call's audio.
 * Each step prints its result with its name (0, QEV_SDK_ERR_NONE, is success).
 * Ctrl-C or SIGTERM during a call hangs it up and, once the phone has closed
 * the call's audio (at most 10 seconds), disconnects before the program ends
 * (a second one ends it at once). When the phone leaves, the service goes
 * away or the phone's link goes down (the service closes it at the system's
 * suspend), every wait ends at once and the program says why. The exit
 * status is 0 when every step succeeded, 1 when one failed or the program
 * was interrupted, 2 for a bad command line.
 *
 * Build against an installed library:
 *   cc qev_sdk_example.c $(pkg-config --cflags --libs qev_client_sdk) -pthread
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <pthread.h>
#include <qev_client_sdk.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define WAIT_FOR_PHONE_S 30
#define WAIT_FOR_CALL_S 30
/* How long the phone may take to close the call's audio once the call has
 * been hung up, before the link goes all the same (after a stop signal, a
 * second one ends the program at once). */
#define WAIT_FOR_AUDIO_S 10
/* How long `hangup` gives the phone to close the audio of the call it hung
 * up, which it cannot know to be open. */
#define WAIT_FOR_TAKEN_AUDIO_S 5

/* ---- Names of events ------------------------------------------------------ */

typedef struct {
  uint32_t code;
  const char* name;
} CodeName;
#define NAMED(code) \
  { code, #code }

static const CodeName kDeviceEvents[] = {
    NAMED(QEV_SDK_DEV_EVT_ADDED),
    NAMED(QEV_SDK_DEV_EVT_REMOVED),
    NAMED(QEV_SDK_DEV_EVT_PROFILE_ADDED),
};

static const CodeName kHandsFreeEvents[] = {
    NAMED(QEV_SDK_HFP_EVT_CONNECTED),
    NAMED(QEV_SDK_HFP_EVT_PHONE_CONNECTED),
    NAMED(QEV_SDK_HFP_EVT_DISCONNECTED),
    NAMED(QEV_SDK_HFP_EVT_LINK_LOST),
    NAMED(QEV_SDK_HFP_EVT_STOPPED),
    NAMED(QEV_SDK_HFP_EVT_RING),
    NAMED(QEV_SDK_HFP_EVT_CALLER),
    NAMED(QEV_SDK_HFP_EVT_CALL_WAITING),
    NAMED(QEV_SDK_HFP_EVT_CALLSETUP),
    NAMED(QEV_SDK_HFP_EVT_CALL_ENDED),
    NAMED(QEV_SDK_HFP_EVT_CALL_ACTIVE),
    NAMED(QEV_SDK_HFP_EVT_DTMF_DONE),
    NAMED(QEV_SDK_HFP_EVT_CHLD_DONE),
    NAMED(QEV_SDK_HFP_EVT_HANGUP_DONE),
    NAMED(QEV_SDK_HFP_EVT_DIAL_DONE),
    NAMED(QEV_SDK_HFP_EVT_ANSWER_DONE),
    NAMED(QEV_SDK_HFP_EVT_ERROR),
    NAMED(QEV_SDK_HFP_EVT_INBAND_RING),
    NAMED(QEV_SDK_HFP_EVT_MIC_GAIN),
    NAMED(QEV_SDK_HFP_EVT_SPEAKER_GAIN),
    NAMED(QEV_SDK_HFP_EVT_VOICE_RECOGNITION),
    NAMED(QEV_SDK_HFP_EVT_VOICE_TAG_NUMBER),
    NAMED(QEV_SDK_HFP_EVT_SERVICE),
    NAMED(QEV_SDK_HFP_EVT_SIGNAL),
    NAMED(QEV_SDK_HFP_EVT_ROAM),
    NAMED(QEV_SDK_HFP_EVT_BATTERY),
    NAMED(QEV_SDK_HFP_EVT_INDICATORS_DONE),
    NAMED(QEV_SDK_HFP_EVT_INDICATORS),
    NAMED(QEV_SDK_HFP_EVT_OK),
    NAMED(QEV_SDK_HFP_EVT_RESPONSE_AND_HOLD),
    NAMED(QEV_SDK_HFP_EVT_SUBSCRIBER),
    NAMED(QEV_SDK_HFP_EVT_OPERATOR),
    NAMED(QEV_SDK_HFP_EVT_CALL_LIST),
    NAMED(QEV_SDK_HFP_EVT_CALLHELD),
    NAMED(QEV_SDK_HFP_EVT_CME_ERROR),
    NAMED(QEV_SDK_HFP_EVT_CODEC),
    NAMED(QEV_SDK_HFP_EVT_AUDIO_ESTABLISHED),
    NAMED(QEV_SDK_HFP_EVT_AUDIO_RELEASED),
    NAMED(QEV_SDK_HFP_EVT_AUDIO_FAILED),
    NAMED(QEV_SDK_HFP_EVT_TEXT_SENT),
    NAMED(QEV_SDK_HFP_EVT_TEXT_UNKNOWN),
    NAMED(QEV_SDK_HFP_EVT_PROFILE_ARRIVED),
    NAMED(QEV_SDK_HFP_EVT_QUERIES_FAILED),
    NAMED(QEV_SDK_HFP_EVT_NOT_SUPPORTED),
};

static const CodeName kMessageEvents[] = {
    NAMED(QEV_SDK_MAP_EVT_CONNECTED),
    NAMED(QEV_SDK_MAP_EVT_DISCONNECTED),
    NAMED(QEV_SDK_MAP_EVT_TRANSPORT_CLOSED),
    NAMED(QEV_SDK_MAP_EVT_TRANSPORT_LOST),
    NAMED(QEV_SDK_MAP_EVT_INBOX_UPDATED),
    NAMED(QEV_SDK_MAP_EVT_FOLDER_SET),
    NAMED(QEV_SDK_MAP_EVT_FOLDER_LISTING),
    NAMED(QEV_SDK_MAP_EVT_MESSAGES_LISTING),
    NAMED(QEV_SDK_MAP_EVT_MESSAGE),
    NAMED(QEV_SDK_MAP_EVT_STATUS_SET),
    NAMED(QEV_SDK_MAP_EVT_MESSAGE_PUSHED),
    NAMED(QEV_SDK_MAP_EVT_NOTIFICATIONS_SET),
    NAMED(QEV_SDK_MAP_EVT_NOTIFY_CONNECTED),
    NAMED(QEV_SDK_MAP_EVT_NOTIFY_DISCONNECTED),
    NAMED(QEV_SDK_MAP_EVT_NOTIFY_TRANSPORT_CLOSED),
    NAMED(QEV_SDK_MAP_EVT_EVENT_REPORT),
    NAMED(QEV_SDK_MAP_EVT_ABORTED),
    NAMED(QEV_SDK_MAP_EVT_NO_RESPONSE),
    NAMED(QEV_SDK_MAP_EVT_COMPLETED),
};

static const CodeName kA2dpEvents[] = {
    NAMED(QEV_SDK_A2DP_EVT_DISCONNECTED),
    NAMED(QEV_SDK_A2DP_EVT_CONNECTED),
    NAMED(QEV_SDK_A2DP_EVT_STREAM_STOPPED),
    NAMED(QEV_SDK_A2DP_EVT_STREAM_STARTED),
};

static const CodeName kAvrcpEvents[] = {
    NAMED(QEV_SDK_AVRCP_EVT_CONNECTED),
    NAMED(QEV_SDK_AVRCP_EVT_DISCONNECTED),
};

static const CodeName kProfiles[] = {
    NAMED(QEV_SDK_PROFILE_A2DP_SINK),
    NAMED(QEV_SDK_PROFILE_AVRCP_CONTROLLER),
    NAMED(QEV_SDK_PROFILE_HFP_HANDS_FREE),
    NAMED(QEV_SDK_PROFILE_MAP_CLIENT),
};

#define COUNT(table) (sizeof(table) / sizeof((table)[0]))

static const char* name_in(const CodeName* table, size_t count, uint32_t code) {
  for (size_t i = 0; i < count; ++i) {
    if (table[i].code == code) return table[i].name;
  }
  return "(unnamed)";
}

static const char* profile_event_name(uint32_t profile, uint32_t code) {
  switch (profile) {
    case QEV_SDK_PROFILE_HFP_HANDS_FREE:
      return name_in(kHandsFreeEvents, COUNT(kHandsFreeEvents), code);
    case QEV_SDK_PROFILE_MAP_CLIENT: return name_in(kMessageEvents, COUNT(kMessageEvents), code);
    case QEV_SDK_PROFILE_A2DP_SINK: return name_in(kA2dpEvents, COUNT(kA2dpEvents), code);
    case QEV_SDK_PROFILE_AVRCP_CONTROLLER: return name_in(kAvrcpEvents, COUNT(kAvrcpEvents), code);
    default: return "(unnamed)";
  }
}

/* ---- Events --------------------------------------------------------------- */

/* What the callback and the signal thread saw, for the main thread to wait
 * on: the hands-free events by code, the phone's leaving (its removal, or its
 * profile's), the end of its link once connected (the event that ended it)
 * and a stop signal. */
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static unsigned g_hands_free_seen[256];
static uint64_t g_phone;
static int g_phone_gone;
static int g_service_gone;
static int g_link_down;
static int g_stop_signal;

/* The time half a second from now, for the condition's timed waits. */
static struct timespec half_a_second_from_now(void) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_nsec += 500000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  return until;
}

/* Reads what `read` says under the lock. */
static int under_lock(int (*read)(void)) {
  pthread_mutex_lock(&g_mutex);
  const int value = read();
  pthread_mutex_unlock(&g_mutex);
  return value;
}
/* Sets *flag to `value` under the lock and wakes every wait; the flag's
 * former value. */
static int set_and_wake(int* flag, int value) {
  pthread_mutex_lock(&g_mutex);
  const int before = *flag;
  *flag = value;
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_mutex);
  return before;
}

/* 1 when a wait should end early: the phone left, the service went away,
 * the phone's link went down or a stop signal came. */
static int should_end_locked(void) {
  return g_phone_gone || g_service_gone || g_link_down != 0 || g_stop_signal != 0;
}
static int should_end(void) { return under_lock(should_end_locked); }
static int stop_signal_locked(void) { return g_stop_signal; }
static int service_gone_locked(void) { return g_service_gone; }
static int link_down_locked(void) { return g_link_down; }
static int link_or_phone_gone_locked(void) {
  return g_link_down != 0 || g_phone_gone || g_service_gone;
}
/* The phone went, alone or with the whole service. */
static int phone_gone_locked(void) { return g_phone_gone || g_service_gone; }
static int stop_signal(void) { return under_lock(stop_signal_locked); }

/* Prints the number (and name) that an event about a call carries. */
static void print_call_data(uint32_t data_type, const char* data, uint32_t size) {
  size_t number_at = 0, name_at = 0, name_size = 0;
  switch (data_type) {
    case QEV_SDK_EVT_DATA_CALLER: name_at = 32, name_size = 32; break;
    case QEV_SDK_EVT_DATA_CALL_WAITING: name_at = 34, name_size = 16; break;
    case QEV_SDK_EVT_DATA_SUBSCRIBER: break;
    case QEV_SDK_EVT_DATA_CALL_LIST: number_at = 5, name_at = 38, name_size = 17; break;
    default: return;
  }
  if (data == NULL || size < number_at + 32) return;
  printf("  number \"%.*s\"", 32, data + number_at);
  if (name_size > 0 && size >= name_at + name_size && data[name_at] != '\0')
    printf(", name \"%.*s\"", (int)name_size, data + name_at);
  printf("\n");
}

static uint32_t u32_at(const unsigned char* body, size_t offset) {
  uint32_t v;
  memcpy(&v, body + offset, sizeof v);
  return v;
}
static uint64_t u64_at(const unsigned char* body, size_t offset) {
  uint64_t v;
  memcpy(&v, body + offset, sizeof v);
  return v;
}

/* `device` left (or its profile did): when it is the phone, every wait
 * ends. */
static void phone_went(uint64_t device) {
  pthread_mutex_lock(&g_mutex);
  if (g_phone != 0 && device == g_phone) g_phone_gone = 1;
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_mutex);
}

/* Runs on the library's thread: it prints and records, and calls no profile
 * function (those would return QEV_SDK_ERR_DEV_NOT_RDY here). */
static void on_event(uint32_t message_id, const void* body) {
  const unsigned char* b = (const unsigned char*)body;
  if (message_id == QEV_SDK_EVT_DEV_EVT) {
    const uint32_t code = u32_at(b, 0);
    const uint64_t device = u64_at(b, 8);
    printf("event %s (%u) device %012llx\n", name_in(kDeviceEvents, COUNT(kDeviceEvents), code),
           code, (unsigned long long)device);
    if (code == QEV_SDK_DEV_EVT_REMOVED) phone_went(device);
  } else if (message_id == QEV_SDK_EVT_PRF_INST_EVT) {
    const uint32_t profile = u32_at(b, 8), code = u32_at(b, 12);
    const uint32_t size = u32_at(b, 24);
    /* Printed and recorded under the lock, so that a wait that says what it
     * waits for says it before the event's line or not at all. */
    pthread_mutex_lock(&g_mutex);
    printf("event %s (%u) device %012llx, data type %u, %u bytes\n",
           profile_event_name(profile, code), code, (unsigned long long)u64_at(b, 0), u32_at(b, 16),
           size);
    /* A message-access event carries text (a listing, a message, a report). */
    const char* data = NULL;
    memcpy(&data, b + 32, sizeof data);
    if (profile == QEV_SDK_PROFILE_MAP_CLIENT && data != NULL && size > 0)
      printf("  %.*s\n", (int)size, data);
    if (profile == QEV_SDK_PROFILE_HFP_HANDS_FREE) print_call_data(u32_at(b, 16), data, size);
    if (profile == QEV_SDK_PROFILE_HFP_HANDS_FREE && code < 256) {
      /* The link's end that the service or the phone chose (the application's
       * own disconnect ends its request instead, and is not forwarded). */
      const int link_ended = code == QEV_SDK_HFP_EVT_DISCONNECTED ||
                             code == QEV_SDK_HFP_EVT_LINK_LOST || code == QEV_SDK_HFP_EVT_STOPPED;
      ++g_hands_free_seen[code];
      if (link_ended && u64_at(b, 0) == g_phone && g_link_down == 0) g_link_down = (int)code;
      pthread_cond_broadcast(&g_changed);
    }
    fflush(stdout);
    pthread_mutex_unlock(&g_mutex);
  } else if (message_id == QEV_SDK_EVT_PRF_INST_REL) {
    const uint64_t device = u64_at(b, 0);
    printf("event profile released (%u) device %012llx, profile 0x%04x\n", u32_at(b, 12),
           (unsigned long long)device, u32_at(b, 8));
    phone_went(device);
  } else {
    printf("event 0x%08x\n", message_id);
  }
  fflush(stdout);
}

/* 1 while the phone's call audio is open (events 108 and 109 seen so far). */
static int audio_open_locked(void) {
  return g_hands_free_seen[QEV_SDK_HFP_EVT_AUDIO_ESTABLISHED] >
         g_hands_free_seen[QEV_SDK_HFP_EVT_AUDIO_RELEASED];
}
static int audio_is_open(void) { return under_lock(audio_open_locked); }

/* Asks the service for its version: one that no longer answers (the
 * connection to it closed) has gone away, which ends every wait. */
static void check_service(void) {
  uint32_t version = 0;
  const uint32_t result = QevProfileVersion(1, &version);
  if (result == QEV_SDK_ERR_DEV_NOT_RDY || result == QEV_SDK_ERR_SDK_NOT_RDY)
    (void)set_and_wake(&g_service_gone, 1);
}

/* Waits up to `seconds` for a hands-free event `code` (AUDIO_CLOSED: for the
 * call's audio to close); 1 when it came. The wait ends early when the phone
 * leaves or the service goes away (asked once a second), and, unless
 * `stopping` (the wait of the call's end after a stop signal), when a stop
 * signal comes. */
#define AUDIO_CLOSED 0xFFFFFFFFu
static int wait_until(uint32_t code, int seconds, int stopping) {
  for (int waited = 0;; ++waited) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 1;
    int met = 0, end = 0, rc = 0;
    pthread_mutex_lock(&g_mutex);
    for (;;) {
      met = code == AUDIO_CLOSED ? !audio_open_locked() : g_hands_free_seen[code] != 0;
      end = stopping ? link_or_phone_gone_locked() : should_end_locked();
      if (met || end || rc == ETIMEDOUT) break;
      rc = pthread_cond_timedwait(&g_changed, &g_mutex, &until);
    }
    pthread_mutex_unlock(&g_mutex);
    if (met || end || waited + 1 >= seconds) return met;
    check_service();
  }
}
static int wait_for(uint32_t code, int seconds) { return wait_until(code, seconds, 0); }

/* wait_until, said as it begins: "waiting up to N s for WHAT", unless what it
 * waits for has come already (then nothing is said and it returns at once). */
static int wait_said(uint32_t code, int seconds, int stopping, const char* what) {
  pthread_mutex_lock(&g_mutex);
  const int met = code == AUDIO_CLOSED ? !audio_open_locked() : g_hands_free_seen[code] != 0;
  if (!met) {
    printf("waiting up to %d s for %s\n", seconds, what);
    fflush(stdout);
  }
  pthread_mutex_unlock(&g_mutex);
  return met || wait_until(code, seconds, stopping);
}

/* ---- Steps ---------------------------------------------------------------- */

/* Prints one step's result with its name; returns it. */
static uint32_t step(const char* what, uint32_t result) {
  printf("%s: %u %s\n", what, result, QevProfileResultName(result));
  fflush(stdout);
  return result;
}

static int list_devices(void) {
  const QevProfileFilter every_device = {0, 0, NULL};
  QevDeviceRecord* records = NULL;
  uint32_t count = 0;
  if (step("list devices", QevProfileGetDeviceList(0, &every_device, &records, &count)) != 0)
    return 1;
  /* The records stay valid only until the next call that sends a command. */
  QevDeviceRecord devices[16];
  if (count > 16) count = 16;
  if (count > 0) memcpy(devices, records, count * sizeof devices[0]);
  printf("%u device(s)\n", count);
  for (uint32_t i = 0; i < count; ++i) {
    printf("device %012llx \"%s\"\n", (unsigned long long)devices[i].address, devices[i].name);
    QevProfileEntry* entries = NULL;
    uint32_t n = 0;
    if (QevProfileGetDeviceProfileList(devices[i].address, &entries, &n) != 0) continue;
    for (uint32_t j = 0; j < n; ++j) {
      printf("  profile 0x%04x %s%s\n", entries[j].profile_type,
             name_in(kProfiles, COUNT(kProfiles), entries[j].profile_type),
             entries[j].reserved ? " (reserved)" : "");
    }
  }
  return 0;
}

/* Reserves the profile of the first phone that has one, waiting for a phone
 * to join; 1 with its address. */
static int reserve_phone(uint32_t profile, uint64_t* phone) {
  const QevProfileFilter with_profile = {1, 0, &profile};
  for (int attempt = 0; attempt < WAIT_FOR_PHONE_S * 2 && !should_end(); ++attempt) {
    QevDeviceRecord* records = NULL;
    uint32_t count = 0;
    if (QevProfileGetDeviceList(0, &with_profile, &records, &count) == 0 && count > 0) {
      const uint64_t address = records[0].address;
      printf("phone %012llx \"%s\"\n", (unsigned long long)address, records[0].name);
      if (step("reserve", QevProfileReserveProfile(address, profile)) != 0) return 0;
      pthread_mutex_lock(&g_mutex);
      g_phone = address;
      pthread_mutex_unlock(&g_mutex);
      *phone = address;
      return 1;
    }
    /* No phone yet: any event (a device that arrives) or half a second. */
    if (attempt == 0) {
      printf("waiting up to %d s for a phone with profile 0x%04x %s to join\n", WAIT_FOR_PHONE_S,
             profile, name_in(kProfiles, COUNT(kProfiles), profile));
      fflush(stdout);
    }
    const struct timespec until = half_a_second_from_now();
    pthread_mutex_lock(&g_mutex);
    pthread_cond_timedwait(&g_changed, &g_mutex, &until);
    pthread_mutex_unlock(&g_mutex);
  }
  if (!should_end())
    printf("no phone with profile 0x%04x joined within %d s\n", profile, WAIT_FOR_PHONE_S);
  return 0;
}

/* Says why the phone went: the phone left the service, or the service went
 * away (the connection to it closed, and every device with it). A service
 * that stops removes its devices a moment before it closes the connection,
 * so one that still answers is asked again for up to three seconds. */
static void say_why_the_phone_went(void) {
  for (int attempt = 0; attempt < 6; ++attempt) {
    check_service();
    const struct timespec until = half_a_second_from_now();
    int rc = 0, done = 0;
    pthread_mutex_lock(&g_mutex);
    while (!(done = g_service_gone || g_stop_signal != 0) && rc != ETIMEDOUT)
      rc = pthread_cond_timedwait(&g_changed, &g_mutex, &until);
    pthread_mutex_unlock(&g_mutex);
    if (done) break;
  }
  if (under_lock(service_gone_locked))
    printf(
        "the service went away: its connection closed, and the phone's call and link with "
        "it\n");
  else
    printf("the phone left the service: its call and link went with it\n");
  fflush(stdout);
}

/* Says why the phone's link went down. A phone that leaves, or a service
 * that stops, ends the link a moment before the phone's removal (or the
 * closed connection) says so: those are waited for up to a second and a
 * half, as the reason that holds. */
static int say_why_the_link_went(void) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const struct timespec until = half_a_second_from_now();
    int rc = 0, gone = 0;
    pthread_mutex_lock(&g_mutex);
    while (!(gone = phone_gone_locked()) && rc != ETIMEDOUT)
      rc = pthread_cond_timedwait(&g_changed, &g_mutex, &until);
    pthread_mutex_unlock(&g_mutex);
    if (gone) {
      say_why_the_phone_went();
      return 1;
    }
    check_service();
  }
  if (under_lock(phone_gone_locked)) {
    say_why_the_phone_went();
    return 1;
  }
  switch (under_lock(link_down_locked)) {
    case QEV_SDK_HFP_EVT_DISCONNECTED:
      printf(
          "the service closed the phone's link (as it does at the system's suspend): the call "
          "cannot be ended from here; the resume connects the link again, and qev_sdk_example "
          "hangup then disconnects it\n");
      break;
    case QEV_SDK_HFP_EVT_LINK_LOST:
      printf(
          "the phone closed its link, or the link was lost: the call cannot be ended from here\n");
      break;
    default: printf("the service's hands-free unit stopped, and the phone's link with it\n"); break;
  }
  fflush(stdout);
  return 0;
}

/* Why a wait ended early, once said: what is left to end. */
typedef enum {
  ENDED_BY_SIGNAL, /* the call and the link are ended before leaving */
  LINK_WENT_DOWN,  /* nothing to hang up or disconnect; the reservation is released */
  PHONE_WENT       /* nothing is left, not even the reservation */
} EarlyEnd;

/* After an early end of a wait: says why, and what is left to end. */
static EarlyEnd ended_early(void) {
  if (under_lock(phone_gone_locked)) {
    say_why_the_phone_went();
    return PHONE_WENT;
  }
  if (under_lock(link_down_locked) != 0)
    return say_why_the_link_went() ? PHONE_WENT : LINK_WENT_DOWN;
  /* A stop signal: the signal thread said so as it came. */
  return ENDED_BY_SIGNAL;
}

/* Places (number given) or answers a call, hangs up once it is up. A stop
 * signal skips the waits: a call that was placed or answered is hung up and
 * the link disconnected all the same, once the phone has closed the call's
 * audio. When the phone's link goes down, nothing is left to hang up or
 * disconnect; when the phone goes, nothing is left to end. */
static int hands_free_call(const char* number) {
  uint64_t phone = 0;
  if (!reserve_phone(QEV_SDK_PROFILE_HFP_HANDS_FREE, &phone)) return 1;
  (void)set_and_wake(&g_link_down, 0); /* only this connection's end counts */
  const uint32_t connected = step("connect", QevProfileHfpConnect());
  /* The result does not tell a link that did not come up from one that is up
   * already, nor a live call from one an ended application left. */
  if (connected == QEV_SDK_ERR_INIT_FAIL)
    printf(
        "the phone's link did not come up, or it is up already (the service's trace says "
        "which): an application that ends without disconnecting leaves its link up, with any "
        "call on it, and qev_sdk_example hangup ends them\n");
  int failed = connected != 0, in_call = 0;
  EarlyEnd early = ENDED_BY_SIGNAL;
  if (!failed) {
    if (should_end()) {
      /* Stopped (or the phone or its link went) while connecting: nothing to dial. */
    } else if (number != NULL) {
      failed = step("dial", QevProfileHfpDial(number, (uint32_t)strlen(number))) != 0;
      in_call = !failed;
    } else {
      if (wait_said(QEV_SDK_HFP_EVT_RING, WAIT_FOR_CALL_S, 0, "the phone to ring")) {
        failed = step("answer", QevProfileHfpAcceptCall()) != 0;
        in_call = !failed;
      } else if (!should_end()) {
        printf("the phone did not ring within %d s\n", WAIT_FOR_CALL_S);
        failed = 1;
      }
    }
    if (!failed && !should_end() &&
        !wait_said(QEV_SDK_HFP_EVT_CALL_ACTIVE, WAIT_FOR_CALL_S, 0, "the call to come up") &&
        !should_end())
      printf("the call did not come up within %d s\n", WAIT_FOR_CALL_S);
    const int stopped = should_end();
    if (stopped) {
      early = ended_early();
      failed = 1;
    }
    if (early == ENDED_BY_SIGNAL) {
      const int hung_up = in_call && step("hang up", QevProfileHfpHangup()) == 0;
      if (in_call && !hung_up) {
        failed = 1;
        /* The link may have gone meanwhile (its end came after the last wait). */
        if (under_lock(link_or_phone_gone_locked)) early = ended_early();
      }
      /* With the call's audio open, the phone closes it as the call ends,
       * and the link goes only after that (or once the wait is over). */
      if (hung_up && audio_is_open() &&
          !wait_said(AUDIO_CLOSED, WAIT_FOR_AUDIO_S, 1, "the phone to close the call's audio")) {
        if (under_lock(link_or_phone_gone_locked)) {
          early = ended_early();
          failed = 1;
        } else {
          printf("the call's audio did not close within %d s\n", WAIT_FOR_AUDIO_S);
        }
      }
    }
    if (early == ENDED_BY_SIGNAL && step("disconnect", QevProfileHfpDisconnect()) != 0) failed = 1;
  } else if (should_end()) {
    early = ended_early();
  }
  if (early != PHONE_WENT)
    step("release hands-free", QevProfileReleaseProfile(phone, QEV_SDK_PROFILE_HFP_HANDS_FREE));
  return failed;
}

/* Ends what an application that ended mid-call left on the first hands-free
 * phone: its call (hung up) and its link (disconnected). */
static int hands_free_hang_up(void) {
  uint64_t phone = 0;
  if (!reserve_phone(QEV_SDK_PROFILE_HFP_HANDS_FREE, &phone)) return 1;
  const uint32_t hung_up = step("hang up", QevProfileHfpHangup());
  if (hung_up == QEV_SDK_ERR_INIT_FAIL) printf("(no call was up)\n");
  /* The call's audio, if the phone had it open (the application that saw it
   * open has gone), is let close before the link goes, as after a call that
   * ended by itself: the phone closes it as the call ends. */
  if (hung_up == 0 && !should_end()) {
    printf("waiting up to %d s for the phone to close the call's audio, if it is open\n",
           WAIT_FOR_TAKEN_AUDIO_S);
    fflush(stdout);
    (void)wait_for(QEV_SDK_HFP_EVT_AUDIO_RELEASED, WAIT_FOR_TAKEN_AUDIO_S);
  }
  const uint32_t disconnected = step("disconnect", QevProfileHfpDisconnect());
  if (disconnected == QEV_SDK_ERR_INIT_FAIL) printf("(no link was up)\n");
  step("release hands-free", QevProfileReleaseProfile(phone, QEV_SDK_PROFILE_HFP_HANDS_FREE));
  return (hung_up != 0 && hung_up != QEV_SDK_ERR_INIT_FAIL) ||
         (disconnected != 0 && disconnected != QEV_SDK_ERR_INIT_FAIL);
}

/* Lists the inbox of the first phone with a message-access server: the
 * listing arrives in the events (printed by on_event), the last piece with
 * the completion, before the call returns. */
static int list_messages(void) {
  uint64_t phone = 0;
  if (!reserve_phone(QEV_SDK_PROFILE_MAP_CLIENT, &phone)) return 1;
  int failed = step("connect", QevProfileMapConnect()) != 0;
  if (!failed) {
    static const char* const kInbox[] = {"telecom", "msg", "inbox"};
    for (size_t i = 0; i < COUNT(kInbox) && !failed; ++i)
      failed =
          step(kInbox[i], QevProfileMapSetFolder(1, kInbox[i], (uint32_t)strlen(kInbox[i]))) != 0;
    if (!failed) failed = step("list messages", QevProfileMapGetMessagesList()) != 0;
    if (step("disconnect", QevProfileMapDisconnect()) != 0) failed = 1;
  }
  step("release message access", QevProfileReleaseProfile(phone, QEV_SDK_PROFILE_MAP_CLIENT));
  return failed;
}

static void usage(FILE* out) {
  fprintf(out,
          "usage: qev_sdk_example list | call NUMBER | answer | hangup | messages\n"
          "  list         the devices and their profiles\n"
          "  call NUMBER  dial NUMBER on the first hands-free phone, hang up once it is up\n"
          "  answer       wait for that phone to ring, answer, hang up once it is up\n"
          "  hangup       hang up that phone's call and disconnect its link, left up by an\n"
          "               application that ended without doing so\n"
          "  messages     list the inbox of the first phone with a message-access server\n");
}

/* The stop signals (SIGINT, SIGTERM) are taken by this thread alone: the
 * first asks the main thread to end the call and leave, and says so as it
 * comes; a second ends the program at once. */
static sigset_t g_stop_signals;
static void* signal_thread(void* unused) {
  (void)unused;
  for (;;) {
    int signal_number = 0;
    if (sigwait(&g_stop_signals, &signal_number) != 0) continue;
    if (set_and_wake(&g_stop_signal, signal_number) != 0) _exit(128 + signal_number);
    printf("interrupted (signal %d): ending the call and the link, if any, before leaving\n",
           signal_number);
    fflush(stdout);
  }
  return NULL;
}

/* Why the service could not be reached: a runtime directory (and so a
 * service) of another user is said as such. */
static void explain_unreachable_service(void) {
  const char* dir = getenv("QEV_RUNTIME_DIR");
  char fallback[256];
  if (dir == NULL || dir[0] == '\0') {
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg != NULL && xdg[0] != '\0')
      snprintf(fallback, sizeof fallback, "%s/qev", xdg);
    else
      snprintf(fallback, sizeof fallback, "/tmp/qev-%u", (unsigned)getuid());
    dir = fallback;
  }
  struct stat st;
  if (stat(dir, &st) == 0 && st.st_uid != getuid()) {
    printf(
        "the runtime directory %s belongs to another user (uid %u): a service serves the "
        "applications of its own user (and root's) only; run this as that user, or start a "
        "service of your own with a QEV_RUNTIME_DIR of your own\n",
        dir, (unsigned)st.st_uid);
  } else {
    printf("is the service running, with the same QEV_RUNTIME_DIR (%s)?\n", dir);
  }
}

int main(int argc, char** argv) {
  const char* command = argc >= 2 ? argv[1] : "";
  const int listing = strcmp(command, "list") == 0 && argc == 2;
  const int calling = strcmp(command, "call") == 0 && argc == 3;
  const int answering = strcmp(command, "answer") == 0 && argc == 2;
  const int messages = strcmp(command, "messages") == 0 && argc == 2;
  const int hanging_up = strcmp(command, "hangup") == 0 && argc == 2;
  if (argc == 2 && (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  if (!listing && !calling && !answering && !messages && !hanging_up) {
    if (argc < 2)
      fprintf(stderr, "qev_sdk_example: a command is missing\n");
    else if (strcmp(command, "list") == 0 || strcmp(command, "call") == 0 ||
             strcmp(command, "answer") == 0 || strcmp(command, "messages") == 0 ||
             strcmp(command, "hangup") == 0)
      fprintf(stderr, "qev_sdk_example: wrong number of arguments for \"%s\"\n", command);
    else
      fprintf(stderr, "qev_sdk_example: unknown command \"%s\"\n", command);
    usage(stderr);
    return 2;
  }

  /* Blocked before the library starts its threads, so that they inherit the
   * mask and the signal thread alone takes the stop signals. */
  sigemptyset(&g_stop_signals);
  sigaddset(&g_stop_signals, SIGINT);
  sigaddset(&g_stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &g_stop_signals, NULL);
  pthread_t signals;
  if (pthread_create(&signals, NULL, signal_thread, NULL) != 0) {
    fprintf(stderr, "qev_sdk_example: cannot start the signal thread\n");
    return 1;
  }
  pthread_detach(signals);

  if (step("initialize", QevProfileInitialize(on_event, 10)) != 0) {
    explain_unreachable_service();
    return 1;
  }
  uint32_t server_version = 0;
  int failed = step("version", QevProfileVersion(1, &server_version)) != 0;
  printf("server version %u\n", server_version);
  if (!failed) {
    if (listing) failed = list_devices();
    if (calling) failed = hands_free_call(argv[2]);
    if (answering) failed = hands_free_call(NULL);
    if (messages) failed = list_messages();
    if (hanging_up) failed = hands_free_hang_up();
  }
  if (stop_signal() != 0) failed = 1;
  if (step("uninitialize", QevProfileUninitialize()) != 0) failed = 1;
  return failed ? 1 : 0;
}
