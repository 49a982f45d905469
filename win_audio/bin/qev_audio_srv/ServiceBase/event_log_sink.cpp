#include "win_audio/bin/qev_audio_srv/ServiceBase/event_log_sink.h"

#include <string>

#include "platform/os/event_log.h"
#include "platform/os/text.h"

using plat::text::ToUtf8;

void WriteServiceEventLog(const std::wstring& source, uint16_t type,
                          const std::vector<std::wstring>& strings) {
  plat::event_log::Source log = plat::event_log::RegisterSource(ToUtf8(source));
  if (!log.IsValid()) return;
  std::vector<std::string> narrow;
  for (const auto& s : strings) narrow.push_back(ToUtf8(s));
  (void)log.Report(type, 0, 0, narrow);
}
