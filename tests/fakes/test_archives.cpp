/*
 * Packs lists of entries into tar.gz or zip bytes held in memory, so a test gets an archive
 * without touching the disk. libarchive does the packing and passes its output to a callback that
 * appends to a string. A bare ustar header is formatted by hand instead, so it can declare a size
 * with no data behind it, and the gzip helper can then compress it. Folder listings come back
 * sorted, ready to compare.
 */
#include "fakes/test_archives.h"

// desktop/archive.h shadows the library's header on the include path.
#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace q::test {

namespace {

// gzip's header holds the time of writing unless told not to: without it the same entries give
// the same bytes, so an archive built twice has one digest.
void gzipFilter(archive* a) {
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "timestamp", nullptr);
}

// libarchive hands over a block of finished output with the pointer given at open, here the result
// string. Returning n reports the whole block as taken.
la_ssize_t appendCb(archive*, void* ud, const void* buf, size_t n) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
  return la_ssize_t(n);
}

std::string write(const std::vector<Ent>& ents, bool zip) {
  std::string out;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    gzipFilter(a);
  }
  // A last block size of 1 turns off padding, so the output ends where the archive does.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, appendCb, nullptr);
  for (auto& e : ents) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, mode_t(e.mode));
    archive_entry_set_mtime(en, 1700000000, 0);
    switch (e.type) {
      case 'd': archive_entry_set_filetype(en, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.target.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.target.c_str());
        break;
      default:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, la_int64_t(e.data.size()));
    }
    if (archive_write_header(a, en) != ARCHIVE_OK)
      throw std::runtime_error(std::string("archive header: ") + archive_error_string(a));
    if (e.type == 'f' && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing writes the archive's end and flushes the filter into out, which is incomplete until
  // then.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

std::string makeTarGz(const std::vector<Ent>& ents) { return write(ents, false); }
std::string makeZip(const std::vector<Ent>& ents) { return write(ents, true); }

std::string gzip(std::string_view raw) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  gzipFilter(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, appendCb, nullptr);
  archive_entry* en = archive_entry_new();
  archive_entry_set_filetype(en, AE_IFREG);
  archive_entry_set_size(en, la_int64_t(raw.size()));
  archive_write_header(a, en);
  archive_write_data(a, raw.data(), raw.size());
  archive_entry_free(en);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string tarHeader(const std::string& name, long long size) {
  char h[512];
  std::memset(h, 0, sizeof h);
  std::snprintf(h, 100, "%s", name.c_str());
  std::snprintf(h + 100, 8, "%07o", 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  // Eleven octal digits and a NUL: a size of 1024 becomes 00000002000.
  std::snprintf(h + 124, 12, "%011llo", size);
  std::snprintf(h + 136, 12, "%011o", 1700000000);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum counts its own field as eight spaces, so these go in before the sum. The result
  // takes six octal digits and a NUL, then a space. The highest possible sum, 512 * 255 = 130560,
  // is 377000 in octal and fits.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  return std::string(h, sizeof h);
}

}  // namespace q::test

#include <algorithm>
#include <filesystem>

namespace q::test {
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace q::test
