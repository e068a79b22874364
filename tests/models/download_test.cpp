// Downloads from the file-store double: resume, progress events, every way the store can answer,
// the checks before a model is complete, and archive models.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <future>
#include <fmt/format.h>
#include <thread>

#include "models_fixture.hpp"
#include "recognition_assets.hpp"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using doubles::StoreBehaviour;
using doubles::StoreMode;

// Downloads models from a store double and checks files, flags, events and the requests that the
// store received. A transfer writes to a partial file, which a later attempt can resume; the
// finished file, or the unpacked archive, has to pass the engine's checks before it takes the
// model's place. Tests set the store's behaviour after start() and before the download, and cut or
// stall it at a chosen byte to make the leftovers predictable. The last tests call the archive
// extraction directly, with archives built in memory.
const std::string kParakeetDir = "parakeet-tdt-0.6b-v3-int8";

// A tiny Whisper model in the real file format, made once for all tests.
const std::string& whisper_model_bytes() {
  // A function-local static is initialized once, on first use, so later tests share the bytes
  // after the directory is gone.
  static const std::string bytes = [] {
    TempDir dir("qh-whisper-");
    // An empty string stands for failure here; the fixture's SetUp turns it into a test failure.
    if (!make_whisper_model(dir / "model.bin")) return std::string();
    return read_file(dir / "model.bin");
  }();
  return bytes;
}

struct TarEntry {
  std::string path;
  std::string content;
  // Defaults to a regular file, so links, devices and directories have to name their type.
  unsigned type = AE_IFREG;
};

// A gzip-compressed tar archive (PAX format) with the given entries.
std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  // libarchive writes into this fixed block and does not enlarge it, so the compressed entries
  // must fit into 1 MiB. The count of bytes written comes back in used.
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    // Only regular files carry data. For other types a size would promise bytes that are not
    // written below.
    archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and the end of the archive; used has its final value only after
  // that.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// A gzip-compressed tar stream of one file entry whose header declares `declared` bytes but that
// carries only `carried` of them: the declared size alone must stop the extraction.
std::string tar_gz_declaring(const std::string& path, std::uint64_t declared, std::size_t carried) {
  // One 512-byte header block filled with zeros, which also supplies the terminators behind the
  // shorter fields.
  std::string tar(512, '\0');
  // Each field at its offset in the ustar header, numbers in octal.
  auto field = [&](std::size_t at, const std::string& text) { tar.replace(at, text.size(), text); };
  // Pads with leading zeros to a fixed width: 0644 with seven digits becomes "0000644", and the
  // zero already in the block ends the eight-byte field.
  auto octal = [](std::uint64_t v, int digits) { return fmt::format("{:0{}o}", v, digits); };
  field(0, path);
  field(100, octal(0644, 7));
  field(108, octal(0, 7));
  field(116, octal(0, 7));
  // Eleven octal digits hold sizes below 8 GiB. The size used by the cap test, 1782579201, becomes
  // 15220000001 and just fills them.
  field(124, octal(declared, 11));
  field(136, octal(0, 11));
  // Type '0' marks a regular file.
  tar[156] = '0';
  // The length of 6 includes the terminating zero of the literal, which is part of the magic
  // field.
  field(257, std::string("ustar", 6));
  field(263, "00");
  // The checksum is defined over the header with its own field read as spaces, so the spaces go in
  // before the sum is taken. Every other field must be final by now.
  field(148, std::string(8, ' '));
  unsigned sum = 0;
  // The bytes are summed as unsigned; a plain char may be negative and would change the result.
  for (unsigned char c : tar) sum += c;
  // The stored form is six octal digits, a zero byte and a space. A wrong sum would make the
  // reader reject the header and never reach the size.
  field(148, octal(sum, 6) + std::string(1, '\0') + " ");
  // The stream ends after these bytes, without padding or closing blocks.
  tar += std::string(carried, 'x');

  // The extra 64 KiB leave room for the gzip framing when the data hardly shrinks.
  std::vector<char> buffer(tar.size() + (1 << 16));
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The raw format passes the hand-made tar through unchanged, so only the gzip filter acts on it.
  // The tar writer would insist on a header of its own.
  archive_write_set_format_raw(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_write_header(a, entry);
  archive_write_data(a, tar.data(), tar.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

std::vector<TarEntry> parakeet_entries(const std::string& prefix) {
  // The literal is split before the letter a because a hexadecimal escape takes in all hex digits
  // that follow, and a is one. The vocabulary gives every token its number and includes <blk>; the
  // test of an unusable model leaves that token out.
  return {{prefix + "vocab.txt",
           "\xe2\x96\x81"
           "a 0\nb 1\n<blk> 2\n"},
          {prefix + "nemo128.onnx", "network"},
          {prefix + "encoder-model.int8.onnx", "network"},
          {prefix + "decoder_joint-model.int8.onnx", "network"}};
}

class Download : public ModelsTest {
 protected:
  void SetUp() override {
    ModelsTest::SetUp();
    ASSERT_FALSE(whisper_model_bytes().empty());
    // Puts a valid model on the store for every test; those that need another body replace it
    // before they download.
    store_.put("ggml-small.bin", whisper_model_bytes());
  }
  const std::string& model() const { return whisper_model_bytes(); }
  fs::path partial() const { return models_dir() / "ggml-small.bin.partial"; }
  fs::path complete() const { return models_dir() / "ggml-small.bin"; }
};

TEST_F(Download, FreshDownloadReportsProgressAndCompletes) {
  start();
  ASSERT_TRUE(manager_->download_model("small"));
  EXPECT_EQ(read_file(complete()), model());
  EXPECT_FALSE(fs::exists(partial()));
  const auto progress = progress_events();
  // At least the opening report at zero and the closing one at the full size; the number between
  // them depends on how the body arrives.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().dump(), R"({"model_id":"small","downloaded":0,"total":)" + std::to_string(model().size()) +
                                         R"(,"percentage":0.0})");
  EXPECT_EQ(progress.back()["downloaded"], model().size());
  EXPECT_EQ(progress.back()["percentage"], 100.0);
  EXPECT_EQ(event_names().back(), "model-download-complete");
  EXPECT_EQ(app_.shell().events_named("model-download-complete").at(0).payload, "small");
  const auto m = info("small");
  EXPECT_TRUE(m.is_downloaded);
  EXPECT_FALSE(m.is_downloading);
  // One request, with no Range header.
  EXPECT_EQ(store_.ranges(), std::vector<std::string>{""});
}

TEST_F(Download, ResumesAfterACutFromThePartialLength) {
  start();
  // The store sends 1000 bytes and then breaks off, which fixes the length of the partial file.
  store_.set_behaviour({StoreMode::Cut, 1000});
  const auto cut = manager_->download_model("small");
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().find("error sending request for url"), std::string::npos) << cut.error();
  EXPECT_EQ(fs::file_size(partial()), 1000u);
  // A failed transfer clears the flag although the partial file remains; a scan or a cancel would
  // report the same file as downloading.
  EXPECT_FALSE(info("small").is_downloading);

  app_.shell().clear_events();
  store_.set_behaviour({StoreMode::Honest});
  ASSERT_TRUE(manager_->download_model("small"));
  EXPECT_EQ(store_.ranges().back(), "bytes=1000-");
  EXPECT_EQ(progress_events().front()["downloaded"], 1000);
  // The total is that of the whole model, not of the remainder, so the percentage continues from
  // where it stopped.
  EXPECT_EQ(progress_events().front()["total"], model().size());
  EXPECT_EQ(read_file(complete()), model());
}

// The 500 bytes on disk have to be discarded when the store sends everything again; appending
// would leave a file 500 bytes too long with a repeated beginning.
TEST_F(Download, WholeFileAnswerToARangedRequestStartsAgainFromZero) {
  write_file(partial(), model().substr(0, 500));
  start();
  store_.set_behaviour({StoreMode::IgnoreRange});
  ASSERT_TRUE(manager_->download_model("small"));
  EXPECT_EQ(store_.ranges(), std::vector<std::string>{"bytes=500-"});
  EXPECT_EQ(read_file(complete()), model());
  EXPECT_EQ(progress_events().front()["downloaded"], 0);
}

TEST_F(Download, AnswerWithoutLengthReportsNoTotal) {
  start();
  store_.set_behaviour({StoreMode::NoLength});
  ASSERT_TRUE(manager_->download_model("small"));
  // Without a length there is nothing to divide by, so total and percentage stay at zero while the
  // downloaded count still grows.
  for (const auto& p : progress_events()) {
    EXPECT_EQ(p["total"], 0);
    EXPECT_EQ(p["percentage"], 0.0);
  }
  EXPECT_EQ(progress_events().back()["downloaded"], model().size());
  EXPECT_EQ(read_file(complete()), model());
}

TEST_F(Download, StalledTransferIsGivenUp) {
  start();
  store_.set_behaviour({StoreMode::Stall, 700});
  const auto stalled = manager_->download_model("small");
  // Lets the store's held answer go before the assertions, because a failing ASSERT would leave
  // the test without doing so.
  store_.release_stalled();
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().find("error sending request for url"), std::string::npos) << stalled.error();
  EXPECT_EQ(fs::file_size(partial()), 700u);
  EXPECT_FALSE(info("small").is_downloading);
}

struct StatusCase {
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.status; }
  int status;
  std::string text;
};

class DownloadStatus : public Download, public ::testing::WithParamInterface<StatusCase> {};

// An error status is noticed before the partial file is opened for writing or any progress is
// reported, so the three bytes survive and no event is sent.
TEST_P(DownloadStatus, FailsWithTheStatusAndKeepsThePartialFile) {
  write_file(partial(), "abc");
  start();
  store_.set_behaviour({StoreMode::Status, 0, GetParam().status});
  const auto failed = manager_->download_model("small");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to download model: HTTP " + GetParam().text);
  EXPECT_FALSE(info("small").is_downloading);
  EXPECT_EQ(read_file(partial()), "abc");
  EXPECT_TRUE(progress_events().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadStatus,
                         ::testing::Values(StatusCase{404, "404 Not Found"},
                                           StatusCase{500, "500 Internal Server Error"}),
                         [](const auto& info) { return "Http" + std::to_string(info.param.status); });

// The request starts just past the last byte, so the store answers 416. As the partial file is as
// long as the model, nothing is missing and it is completed without another request.
TEST_F(Download, RangeNotSatisfiableForACompletePartialFileCompletesIt) {
  write_file(partial(), model());
  start();
  ASSERT_TRUE(manager_->download_model("small"));
  EXPECT_EQ(store_.ranges(), std::vector<std::string>{"bytes=" + std::to_string(model().size()) + "-"});
  EXPECT_EQ(read_file(complete()), model());
  EXPECT_TRUE(info("small").is_downloaded);
}

// A partial file longer than the model cannot be resumed. The first request gets 416, then the
// file is dropped and a second request without a range fetches everything.
TEST_F(Download, RangeNotSatisfiableForAForeignPartialFileStartsAgainOnce) {
  write_file(partial(), model() + "trailing bytes of something else");
  start();
  ASSERT_TRUE(manager_->download_model("small"));
  EXPECT_EQ(store_.ranges().size(), 2u);
  EXPECT_EQ(store_.ranges().back(), "");
  EXPECT_EQ(read_file(complete()), model());

  // A store that answers 416 to everything does not make it loop.
  fs::remove(complete());
  write_file(partial(), "abc");
  manager_->update_download_status();
  store_.set_behaviour({StoreMode::Status, 0, 416});
  const auto failed = manager_->download_model("small");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to download model: HTTP 416 Range Not Satisfiable");
  // Two requests from the first half and two from this one: the ranged request and a single fresh
  // start.
  EXPECT_EQ(store_.ranges().size(), 4u);
}

TEST_F(Download, TransportFailureOfAFreshStartLeavesNothingDownloading) {
  auto o = options();
  {
    doubles::FileStoreDouble closed(ca_);
    o.store_url = closed.origin();
  }
  start(o);
  const auto failed = manager_->download_model("small");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("error sending request for url"), std::string::npos) << failed.error();
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(info("small").is_downloading);
}

TEST_F(Download, OneDownloadPerModelAndCancelStopsTheTransfer) {
  auto o = options();
  // Longer than the test needs, so the transfer ends through the cancel and not through the stall
  // limit.
  o.client.stall_timeout = std::chrono::seconds(30);
  start(o);
  store_.set_behaviour({StoreMode::Stall, 300});
  auto first = std::async(std::launch::async, [&] { return manager_->download_model("small"); });
  // The first report comes at zero bytes; waiting for the second makes sure that part of the body
  // has arrived before the cancel.
  ASSERT_TRUE(app_.shell().wait_for_event("model-download-progress", std::chrono::seconds(10), 2));
  EXPECT_EQ(manager_->download_model("small").error(), "Model is already downloading: small");
  ASSERT_TRUE(manager_->cancel_download("small"));
  // The result is collected while the store is still stalling, which shows that the cancel itself
  // ends the wait.
  const auto cancelled = first.get();
  store_.release_stalled();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Download cancelled: small");
  EXPECT_EQ(fs::file_size(partial()), 300u);
  EXPECT_TRUE(info("small").is_downloading);  // a partial file is there to resume
  // The refused second call never reached the store.
  EXPECT_EQ(store_.requests(), 1);
}

TEST_F(Download, ModelThatFailsTheEngineChecksIsNotKept) {
  // The transfer itself succeeds with these 4096 bytes; only the engine check can reject them.
  // Both files are then removed, because resuming a bad file would never mend it.
  store_.put("ggml-small.bin", std::string(4096, 'x'));
  start();
  const auto failed = manager_->download_model("small");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("The downloaded model failed its checks: ")) << failed.error();
  EXPECT_FALSE(fs::exists(complete()));
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(info("small").is_downloaded);
  EXPECT_FALSE(info("small").is_downloading);
}

// The complete file decides: the stale partial one is removed and neither a request nor an event
// follows.
TEST_F(Download, CompleteModelSucceedsAtOnceWithoutEvents) {
  write_file(complete(), model());
  write_file(partial(), "stale");
  start();
  ASSERT_TRUE(manager_->download_model("small"));
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_TRUE(event_names().empty());
  EXPECT_EQ(store_.requests(), 0);
}

// Joins the whole path: download, activation and a transcription by the loaded model. The wording
// of the result is not checked, only that there is one, since the model is a tiny one.
TEST_F(Download, DownloadedWhisperModelBecomesActiveAndTranscribes) {
  start();
  ASSERT_EQ(page_.invoke("download_model", {{"modelId", "small"}}).value, nullptr);
  const auto chosen = page_.invoke("set_active_model", {{"modelId", "small"}}, std::chrono::seconds(60));
  ASSERT_TRUE(chosen.ok) << chosen.value;
  EXPECT_EQ(selected_model(), "small");
  EXPECT_EQ(page_.invoke("get_transcription_model_status").value, "small");

  TempDir audio("qh-audio-");
  ASSERT_TRUE(speak_to_wav("Blood pressure is stable.", audio / "speech.wav"));
  auto samples = read_wav_16k_mono(audio / "speech.wav");
  ASSERT_TRUE(samples.has_value()) << samples.error();
  const auto options =
      transcription_->recognition_options(settings::transcription_settings(settings::read_settings(app_.app())));
  const auto text = transcription_->transcribe(*samples, options, true, nullptr);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_TRUE(text->has_value());
}

// Works with the archive model. The download, the unpacking directory and the finished model are
// three separate paths, so a test can tell at which stage something was left behind.
class DirectoryDownload : public ModelsTest {
 protected:
  void serve(const std::string& archive) { store_.put("parakeet-v3-int8.tar.gz", archive); }
  fs::path complete() const { return models_dir() / kParakeetDir; }
  fs::path archive_partial() const { return models_dir() / (kParakeetDir + ".partial"); }
  fs::path extracting() const { return models_dir() / (kParakeetDir + ".extracting"); }
};

TEST_F(DirectoryDownload, SingleTopDirectoryBecomesTheModelDirectory) {
  auto entries = parakeet_entries(kParakeetDir + "/");
  // A loose file beside the directory does not stop it from being taken as the model. Only the
  // directory is moved into place, and the README goes with the rest.
  entries.push_back({"README", "discarded with the extraction directory"});
  serve(make_tar_gz(entries));
  start();
  ASSERT_TRUE(manager_->download_model("parakeet-tdt-0.6b-v3"));
  EXPECT_TRUE(fs::exists(complete() / "vocab.txt"));
  EXPECT_FALSE(fs::exists(complete() / "README"));
  EXPECT_FALSE(fs::exists(archive_partial()));
  EXPECT_FALSE(fs::exists(extracting()));
  auto names = event_names();
  // Progress events vary in number with the transfer, so they are taken out before the exact order
  // is compared.
  names.erase(std::remove(names.begin(), names.end(), "model-download-progress"), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"model-extraction-started", "model-extraction-completed",
                                             "model-download-complete"}));
  EXPECT_TRUE(info("parakeet-tdt-0.6b-v3").is_downloaded);
}

// With no directory at the top, the extraction directory itself is renamed to the model, so it
// must be gone afterwards.
TEST_F(DirectoryDownload, FilesAtTheTopMakeTheExtractionDirectoryTheModel) {
  serve(make_tar_gz(parakeet_entries("")));
  start();
  ASSERT_TRUE(manager_->download_model("parakeet-tdt-0.6b-v3"));
  EXPECT_TRUE(fs::exists(complete() / "vocab.txt"));
  EXPECT_FALSE(fs::exists(extracting()));
}

// The downloaded archive stays after an extraction failure, whereas one that unpacks but fails the
// engine's checks is removed. The event carries the same message as the returned error.
TEST_F(DirectoryDownload, CorruptArchiveFailsAndKeepsTheDownload) {
  serve(std::string(3000, 'z'));
  start();
  const auto failed = manager_->download_model("parakeet-tdt-0.6b-v3");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to extract archive safely: ")) << failed.error();
  const auto failures = app_.shell().events_named("model-extraction-failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].payload["model_id"], "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(failures[0].payload["error"], failed.error());
  EXPECT_FALSE(fs::exists(extracting()));
  EXPECT_EQ(fs::file_size(archive_partial()), 3000u);
  EXPECT_FALSE(fs::exists(complete()));
}

TEST_F(DirectoryDownload, ArchiveWithoutAUsableModelIsNotKept) {
  // The archive is intact but holds only a vocabulary without a blank token, so it gets past the
  // extraction and fails in the checks.
  serve(make_tar_gz({{kParakeetDir + "/vocab.txt", "no blank token 0\n"}}));
  start();
  const auto failed = manager_->download_model("parakeet-tdt-0.6b-v3");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("The downloaded model failed its checks: ")) << failed.error();
  EXPECT_EQ(app_.shell().events_named("model-extraction-failed").size(), 1u);
  EXPECT_FALSE(fs::exists(complete()));
  EXPECT_FALSE(fs::exists(extracting()));
  EXPECT_FALSE(fs::exists(archive_partial()));
}

TEST_F(DirectoryDownload, AnArchiveMayUnpackToTwiceItsCatalogSizeAndNoMore) {
  // The catalog gives 850 MB for this archive: a file declaring one byte more than twice that is
  // refused at its header, before anything is written.
  const std::uint64_t cap = 2 * 850 * (std::uint64_t{1} << 20);
  // Only 64 KiB follow the header, so the refusal cannot come from counting unpacked bytes.
  serve(tar_gz_declaring(kParakeetDir + "/encoder-model.int8.onnx", cap + 1, 1 << 16));
  start();
  const auto failed = manager_->download_model("parakeet-tdt-0.6b-v3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            fmt::format("Failed to extract archive safely: the archive unpacks to more than {} bytes", cap));
  EXPECT_EQ(app_.shell().events_named("model-extraction-failed").size(), 1u);
  EXPECT_FALSE(fs::exists(extracting()));
  EXPECT_FALSE(fs::exists(complete()));
}

TEST_F(DirectoryDownload, ScanLeavesTheExtractionOfARunningDownloadAlone) {
  serve(make_tar_gz(parakeet_entries(kParakeetDir + "/")));
  // Stops after ten bytes, long before unpacking could begin, which keeps the download running
  // during the scan.
  store_.set_behaviour({StoreMode::Stall, 10});
  auto o = options();
  o.client.stall_timeout = std::chrono::seconds(30);
  start(o);
  auto running = std::async(std::launch::async, [&] { return manager_->download_model("parakeet-tdt-0.6b-v3"); });
  ASSERT_TRUE(app_.shell().wait_for_event("model-download-progress", std::chrono::seconds(10), 2));
  // Made by hand to stand for an extraction under way; the stalled download has not created one.
  fs::create_directories(extracting());
  manager_->update_download_status();
  EXPECT_TRUE(fs::exists(extracting()));
  EXPECT_TRUE(info("parakeet-tdt-0.6b-v3").is_downloading);
  ASSERT_TRUE(manager_->cancel_download("parakeet-tdt-0.6b-v3"));
  // Waits for the download to end. Only then may the next scan treat the same directory as a
  // leftover and remove it.
  EXPECT_FALSE(running.get());
  store_.release_stalled();
  manager_->update_download_status();
  EXPECT_FALSE(fs::exists(extracting()));
}

// ---- extract_archive_safely -------------------------------------------------------------------

class Extraction : public ::testing::Test {
 protected:
  Result<void> extract(const std::vector<TarEntry>& entries, model::ExtractLimits limits = {}) {
    write_file(dir_ / "a.tar.gz", make_tar_gz(entries));
    fs::create_directories(dest());
    return model::extract_archive_safely(dir_ / "a.tar.gz", dest(), limits);
  }
  // Lies two levels below the temporary directory, so an entry that climbs out with ".." would
  // still land where files() can see it.
  fs::path dest() const { return dir_ / "out" / "model.extracting"; }
  // Every path under the temporary directory except the archive.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.path().filename() != "a.tar.gz") out.push_back(fs::relative(e.path(), dir_.path()).string());
    }
    // The order of directory iteration is unspecified, so the list is sorted before it is
    // compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir_{"qh-extract-"};
};

TEST_F(Extraction, EntriesOutsideTheDestinationLinksAndDevicesProduceNothing) {
  // The path has 256 characters and its last part 135, more than the 100 of the plain tar name
  // field, so the name has to come from a PAX extended header.
  const std::string long_name = std::string(120, 'n') + "/" + std::string(130, 'm') + ".onnx";
  const auto done = extract({
      {"../escaped", "x"},
      {"sub/../../escaped-too", "x"},
      {"/tmp/absolute-" + std::to_string(::getpid()), "x"},
      {"C:/drive", "x"},
      {"link", "/etc/passwd", AE_IFLNK},
      {"device", "", AE_IFCHR},
      {"fifo", "", AE_IFIFO},
      {"kept/file.txt", "kept"},
      {"emptydir", "", AE_IFDIR},
      {long_name, "long"},
  });
  // Unwanted entries are skipped and do not fail the extraction; the file, the directory and the
  // long name among them must still come out.
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(files(), (std::vector<std::string>{"out", "out/model.extracting", "out/model.extracting/emptydir",
                                               "out/model.extracting/kept", "out/model.extracting/kept/file.txt",
                                               "out/model.extracting/" + std::string(120, 'n'),
                                               "out/model.extracting/" + long_name}));
  EXPECT_EQ(read_file(dest() / long_name), "long");
  // The process id keeps the name from clashing with a file left by another run. This path lies
  // outside the listed directory, so it needs its own check.
  EXPECT_FALSE(fs::exists("/tmp/absolute-" + std::to_string(::getpid())));
}

// TarEntry has no field for a link target, so this archive is built by hand. The entry keeps the
// regular file type and only its link field gives it away.
TEST_F(Extraction, HardLinkProducesNothing) {
  std::vector<char> buffer(1 << 16);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "hard");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_hardlink(entry, "/etc/passwd");
  archive_entry_set_size(entry, 0);
  archive_write_header(a, entry);
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  write_file(dir_ / "a.tar.gz", std::string(buffer.data(), used));
  fs::create_directories(dest());
  ASSERT_TRUE(model::extract_archive_safely(dir_ / "a.tar.gz", dest()));
  EXPECT_TRUE(fs::is_empty(dest()));
}

TEST_F(Extraction, SizeCapAndOverlongNamesFailCleanly) {
  // The cap counts the sum over all entries: the first 600 bytes fit, and the second file would
  // bring the total to 1200, so it is refused before it is created.
  const auto capped = extract({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}, {1000});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), "the archive unpacks to more than 1000 bytes");
  // Nothing past the cap reached the disk.
  EXPECT_EQ(fs::file_size(dest() / "a"), 600u);
  EXPECT_FALSE(fs::exists(dest() / "b"));

  // A single name of 300 characters exceeds the usual limit of 255 for one path component. The
  // default limits apply here, so the small content cannot meet the cap of the first half.
  const auto overlong = extract({{std::string(300, 'x'), "name too long for the file system"}});
  ASSERT_FALSE(overlong);
  EXPECT_NE(overlong.error().find("too long"), std::string::npos) << overlong.error();
}

}  // namespace
}  // namespace qh::test
