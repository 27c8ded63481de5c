#include "gallery.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string_view>

#include "storage.h"

namespace orvanta_receiver {

namespace {

std::string escape_html(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string escape_url_part(std::string_view text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    }
  }
  return out;
}

// A clip name that wraps after its underscores, never inside its last part
// ("h264.mp4", or only the extension when that part is long), and inside
// another part only when that part alone is wider than the box.
std::string breakable_name(const std::string& name) {
  constexpr std::size_t LONGEST_UNBROKEN_END = 24;
  const auto underscore = name.rfind('_');
  std::size_t last_part = underscore == std::string::npos ? 0 : underscore + 1;
  if (name.size() - last_part > LONGEST_UNBROKEN_END && name.rfind('.') != std::string::npos) {
    last_part = name.rfind('.');
  }
  std::string out;
  for (std::size_t i = 0; i < last_part; ++i) {
    out += escape_html(std::string_view(&name[i], 1));
    if (name[i] == '_') out += "<wbr>";
  }
  return out + "<span class=\"last-part\">" + escape_html(name.substr(last_part)) + "</span>";
}

// A size as people read it: "532 bytes", "14.2 KiB", "3.1 MiB".
std::string describe_size(std::uintmax_t bytes) {
  char text[32];
  if (bytes < 1024)
    std::snprintf(text, sizeof text, "%ju bytes", bytes);
  else if (bytes < 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  else
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  return text;
}

std::string two_digits(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

std::string count_of_clips(std::size_t count) { return std::to_string(count) + (count == 1 ? " clip" : " clips"); }

// The duration comes from the browser itself: it is what the browser read
// from the file's metadata, and a file it cannot play says so instead. The
// handlers sit in the <video> element's own attributes, so they are in place
// before the browser can fire either event.
//
// New clips show up by themselves: the page asks now and then for the
// storage's stamp and, once it differs from the one it was drawn from,
// reloads, unless a video is playing, which is never cut off: a note offers
// the reload then, and the next look reloads once nothing plays. A later
// page only offers the first one, where the new clips are: reloaded, it
// would show other clips than the ones being looked at.
constexpr const char* GALLERY_HEAD = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Orvanta upload receiver</title>
<style>
body { font-family: sans-serif; margin: 1.5em; }
h2 .totals { font-size: 0.7em; font-weight: normal; color: #555; }
.pcs h2 { font-size: 1.1em; margin: 0.3em 0; }
nav.pages { margin: 1em 0; }
.clips { display: flex; flex-wrap: wrap; gap: 1em; }
figure.clip { margin: 0; padding: 0.5em; border: 1px solid #ccc; width: 320px; }
figure.clip video { width: 320px; display: block; background: #000; }
figure.clip .name { display: block; overflow-wrap: anywhere; }
figure.clip .name .last-part { white-space: nowrap; }
figure.clip[data-state="unplayable"] .duration { color: #b00; }
#new-clips { background: #ffd; border: 1px solid #cc9; padding: 0.5em; }
</style>
<script>
function on_metadata(video) { const clip = video.closest('figure'); clip.dataset.state = 'playable'; clip.dataset.duration = video.duration; clip.querySelector('.duration').textContent = video.duration.toFixed(1) + ' s'; }
function on_video_error(video) { const clip = video.closest('figure'); clip.dataset.state = 'unplayable'; clip.querySelector('.duration').textContent = 'cannot be played in this browser'; }
async function look_for_new_clips() {
  try {
    const reply = await fetch(document.body.dataset.versionPath, {cache: 'no-store'});
    const {version} = await reply.json();
    if (version === document.body.dataset.version) return;
    const playing = Array.from(document.querySelectorAll('video')).some(video => !video.paused && !video.ended);
    if (playing || document.body.dataset.page !== '1') document.getElementById('new-clips').hidden = false;
    else location.reload();
  } catch (error) {
    // The receiver is away for a moment (restarting): the next look tells.
  }
}
setInterval(look_for_new_clips, 5000);
</script>
)";

std::string version_of(const std::vector<PcClips>& folders) {
  std::string listing;
  for (const auto& folder : folders) {
    for (const auto& clip : folder.clips) {
      listing += folder.pc_folder + '/' + clip.name + ' ' + std::to_string(clip.size) + '\n';
    }
  }
  char text[32];
  std::snprintf(text, sizeof text, "%zx", std::hash<std::string>{}(listing));
  return text;
}

}  // namespace

std::string gallery_version(const std::filesystem::path& storage) { return version_of(list_storage(storage)); }

namespace {

std::string clip_figure(const PcClips& folder, const StoredClip& clip) {
  const std::string pc = escape_html(folder.pc_folder);
  const std::string address =
      escape_html("/clips/" + escape_url_part(folder.pc_folder) + "/" + escape_url_part(clip.name));
  std::string recorded = "<span class=\"recorded\">time unknown</span>";
  std::string recorded_attribute;
  if (const auto time = recorded_time_from_name(clip.name)) {
    const std::string date = std::to_string(time->year) + "-" + two_digits(time->month) + "-" + two_digits(time->day);
    const std::string clock = two_digits(time->hour) + ":" + two_digits(time->minute) + ":" + two_digits(time->second);
    recorded_attribute = " data-recorded=\"" + date + "T" + clock + "\"";
    recorded = "<time class=\"recorded\" datetime=\"" + date + "T" + clock + "\">" + date + " " + clock + "</time>";
  }
  return "<figure class=\"clip\" data-name=\"" + escape_html(clip.name) + "\" data-pc=\"" + pc + "\" data-size=\"" +
         std::to_string(clip.size) + "\"" + recorded_attribute + ">\n" + "<video controls preload=\"metadata\" src=\"" +
         address + "\" onloadedmetadata=\"on_metadata(this)\" onerror=\"on_video_error(this)\"></video>\n" +
         "<figcaption><a class=\"name\" href=\"" + address + "\">" + breakable_name(clip.name) + "</a>" + recorded +
         " · <span class=\"pc-name\">" + pc + "</span> · <span class=\"size\">" + describe_size(clip.size) +
         "</span> · <span class=\"duration\">reading…</span></figcaption>\n" + "</figure>\n";
}

// The address of a page: "/" for the first of every PC's clips.
std::string page_address(const std::string& pc_folder, std::size_t number) {
  std::string query;
  if (!pc_folder.empty()) query = "pc=" + escape_url_part(pc_folder);
  if (number > 1) query += (query.empty() ? "page=" : "&page=") + std::to_string(number);
  return query.empty() ? "/" : "/?" + query;
}

std::string page_links(const std::string& pc_folder, std::size_t number, std::size_t pages) {
  std::string links = "<nav class=\"pages\">";
  if (number > 1) {
    links += "<a rel=\"prev\" href=\"" + escape_html(page_address(pc_folder, number - 1)) + "\">← newer</a> · ";
  }
  links += "page " + std::to_string(number) + " of " + std::to_string(pages);
  if (number < pages) {
    links += " · <a rel=\"next\" href=\"" + escape_html(page_address(pc_folder, number + 1)) + "\">older →</a>";
  }
  return links + "</nav>\n";
}

}  // namespace

std::string render_gallery(const std::filesystem::path& storage, const GalleryPage& asked) {
  const auto folders = list_storage(storage);
  struct ShownClip {
    const PcClips* folder;
    const StoredClip* clip;
  };
  std::vector<ShownClip> clips;
  for (const auto& folder : folders) {
    if (!asked.pc_folder.empty() && folder.pc_folder != asked.pc_folder) continue;
    for (const auto& clip : folder.clips) clips.push_back({&folder, &clip});
  }
  std::sort(clips.begin(), clips.end(), [](const ShownClip& a, const ShownClip& b) {
    if (a.clip->modified != b.clip->modified) return a.clip->modified > b.clip->modified;
    if (a.clip->name != b.clip->name) return a.clip->name > b.clip->name;
    return a.folder->pc_folder > b.folder->pc_folder;
  });
  const std::size_t pages = std::max<std::size_t>(1, (clips.size() + CLIPS_PER_PAGE - 1) / CLIPS_PER_PAGE);
  const std::size_t number = std::clamp<std::size_t>(asked.number, 1, pages);

  std::ostringstream page;
  page << GALLERY_HEAD << "<body data-version=\"" << version_of(folders) << "\" data-version-path=\""
       << GALLERY_VERSION_PATH << "\" data-page=\"" << number << "\">\n<h1>Received clips</h1>\n"
       << "<p id=\"new-clips\" hidden>New clips have arrived: <a href=\""
       << escape_html(page_address(asked.pc_folder, 1)) << "\">show them</a>.</p>\n";
  if (folders.empty()) page << "<p>No clips yet.</p>\n";
  page << "<div class=\"pcs\">\n";
  for (const auto& folder : folders) {
    const std::string pc = escape_html(folder.pc_folder);
    page << "<section class=\"pc\" data-pc=\"" << pc << "\" data-count=\"" << folder.clips.size() << "\" data-bytes=\""
         << folder.total_bytes << "\">\n<h2><a href=\"" << escape_html(page_address(folder.pc_folder, 1)) << "\">" << pc
         << "</a> <span class=\"totals\">" << count_of_clips(folder.clips.size()) << " · "
         << describe_size(folder.total_bytes) << "</span></h2>\n</section>\n";
  }
  page << "</div>\n";
  if (!asked.pc_folder.empty()) {
    page << "<p class=\"only\">The clips of " << escape_html(asked.pc_folder)
         << " alone: <a href=\"/\">show every PC's</a>.</p>\n";
  }
  if (!clips.empty()) {
    const std::size_t first = (number - 1) * CLIPS_PER_PAGE;
    const std::size_t end = std::min(clips.size(), first + CLIPS_PER_PAGE);
    page << page_links(asked.pc_folder, number, pages) << "<div class=\"clips\">\n";
    for (std::size_t i = first; i < end; ++i) page << clip_figure(*clips[i].folder, *clips[i].clip);
    page << "</div>\n" << page_links(asked.pc_folder, number, pages);
  }
  page << "</body>\n</html>\n";
  return page.str();
}

}  // namespace orvanta_receiver
