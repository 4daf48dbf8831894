#include "net/http_client.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "core/base64.h"
#include "net/form_urlencoded.h"

namespace hearthkin {

namespace {

constexpr long kConnectTimeoutMs = 15000;
constexpr long kLowSpeedBytesPerSecond = 1;
constexpr long kLowSpeedSeconds = 120;
constexpr long kMaxRedirects = 10;
constexpr std::size_t kMaxIdleHandles = 8;

Result<void, std::string> global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) {
    return fail(std::string(curl_easy_strerror(code)));
  }
  return {};
}

struct UrlHandle {
  CURLU* handle = curl_url();
  UrlHandle() = default;
  explicit UrlHandle(CURLU* h) : handle(h) {}
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(handle); }
};

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  std::string out;
  if (curl_url_get(url, part, &text, 0) == CURLUE_OK && text != nullptr) {
    out = text;
  }
  curl_free(text);
  return out;
}

// The address as shown in error texts: a password written into it is left out.
std::string display_url(CURLU* url) {
  UrlHandle copy(curl_url_dup(url));
  if (copy.handle == nullptr) {
    return {};
  }
  curl_url_set(copy.handle, CURLUPART_PASSWORD, nullptr, 0);
  return url_part(copy.handle, CURLUPART_URL);
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9')
    return true;
  if (c >= 'a' && c <= 'z')
    return true;
  if (c >= 'A' && c <= 'Z')
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  if (name.empty())
    return false;
  for (char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

// Control characters other than tab could end the header line and start another.
bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return false;
  }
  return true;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z')
      x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

bool is_followed_redirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// What arrives during one transfer. Interim (1xx) replies and redirects that are
// followed do not count as the reply.
struct Transfer {
  bool follow = false;
  std::size_t max_body = 0;
  std::size_t max_error_body = 0;
  std::string body;
  long code = 0;
  bool location = false;
  bool final_headers = false;
  long final_code = 0;
  // A redirect was being followed when the transfer ended.
  bool redirecting = false;
  // The error body reached its limit; what was kept is all that is wanted.
  bool cut = false;
  // Attempts made, whether the current one had any reply, and how many of its body bytes
  // went out.
  bool started = false;
  bool answered = false;
  std::size_t sent = 0;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  transfer->answered = true;
  if (line.starts_with("HTTP/")) {
    std::size_t space = line.find(' ');
    long code = 0;
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
    }
    transfer->code = code;
    transfer->location = false;
    transfer->final_headers = false;
    transfer->redirecting = false;
    transfer->body.clear();
  } else if (line == "\r\n" || line == "\n") {
    bool interim = transfer->code >= 100 && transfer->code < 200;
    bool followed = transfer->follow && is_followed_redirect(transfer->code) && transfer->location;
    transfer->redirecting = followed;
    if (!interim && !followed) {
      transfer->final_headers = true;
      transfer->final_code = transfer->code;
    }
  } else if (line.size() >= 9 && same_name(line.substr(0, 9), "location:")) {
    transfer->location = true;
  }
  return size * count;
}

// A body past its limit ends the transfer, so it never occupies more memory than that.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  bool success =
      transfer->final_headers && transfer->final_code >= 200 && transfer->final_code < 300;
  std::size_t limit = success ? transfer->max_body : transfer->max_error_body;
  if (n > limit - transfer->body.size()) {
    if (success) {
      std::string().swap(transfer->body);
    } else {
      transfer->body.append(data, limit - transfer->body.size());
      transfer->cut = true;
    }
    return 0;
  }
  transfer->body.append(data, n);
  return n;
}

// Called before each attempt to send. The library sends a request again on a fresh
// connection when a reused one closed without a reply, but the server may well have read
// and acted on it: nothing is sent twice. A followed redirect had a reply and goes on.
int on_prereq(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->started && !transfer->answered) {
    return CURL_PREREQFUNC_ABORT;
  }
  transfer->started = true;
  transfer->answered = false;
  transfer->sent = 0;
  return CURL_PREREQFUNC_OK;
}

// Called for each new connection before it opens. After an attempt that had no reply, a
// new one could only be there to send the request again: it is refused, and the server
// never sees it. A followed redirect had a reply and may connect elsewhere.
int on_socket_options(void* user, curl_socket_t, curlsocktype purpose) {
  auto* transfer = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && transfer->started && !transfer->answered) {
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

// A request body, or one part of a form, handed to the library as it sends. A body given
// from memory the library would send again whenever it starts over; this way starting over
// asks first, and is refused once bytes of an attempt that had no reply went out.
struct BodySource {
  std::string_view data;
  std::size_t offset = 0;
  Transfer* transfer = nullptr;
};

std::size_t on_read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* source = static_cast<BodySource*>(user);
  std::size_t n = std::min(size * count, source->data.size() - source->offset);
  std::memcpy(buffer, source->data.data() + source->offset, n);
  source->offset += n;
  source->transfer->sent += n;
  return n;
}

int on_seek_body(void* user, curl_off_t offset, int origin) {
  auto* source = static_cast<BodySource*>(user);
  if (origin != SEEK_SET || offset != 0) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (source->transfer->sent > 0 && !source->transfer->answered) {
    return CURL_SEEKFUNC_FAIL;
  }
  source->offset = 0;
  return CURL_SEEKFUNC_OK;
}

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr)
      return false;
    list = next;
    return true;
  }
};

struct MimeHandle {
  curl_mime* mime = nullptr;
  MimeHandle() = default;
  MimeHandle(const MimeHandle&) = delete;
  MimeHandle& operator=(const MimeHandle&) = delete;
  ~MimeHandle() { curl_mime_free(mime); }
};

}  // namespace

std::string basic_authorization_value(const BasicAuth& auth) {
  return "Basic " + base64_encode(auth.user + ":" + auth.password);
}

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Idle easy handles keep their connections open for the next request; a handle is
  // used by one request at a time, since connections cannot be shared across threads.
  std::mutex idle_lock;
  std::vector<CURL*> idle;

  ~Shared() {
    for (CURL* handle : idle) {
      curl_easy_cleanup(handle);
    }
    if (share != nullptr) {
      curl_share_cleanup(share);
    }
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  CURL* acquire() {
    {
      std::lock_guard<std::mutex> hold(idle_lock);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* handle) {
    curl_easy_reset(handle);
    {
      std::lock_guard<std::mutex> hold(idle_lock);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }
};

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create() {
  auto init = global_init();
  if (!init) {
    return fail(std::move(init).error());
  }
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) {
    return fail(std::string("the shared connection state could not be created"));
  }
  const CURLSHcode codes[] = {
      curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock),
      curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock),
      curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get()),
      curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS),
      curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION),
  };
  for (CURLSHcode code : codes) {
    if (code != CURLSHE_OK) {
      return fail(std::string(curl_share_strerror(code)));
    }
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared)));
}

HttpClient::HttpClient(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse, HttpError> HttpClient::post(const HttpRequest& request) const {
  UrlHandle url;
  if (url.handle == nullptr ||
      curl_url_set(url.handle, CURLUPART_URL, request.url.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return fail(HttpError::builder());
  }
  std::string scheme = url_part(url.handle, CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return fail(HttpError::builder(display_url(url.handle)));
  }
  if (!request.query.empty()) {
    // Joined here rather than appended by the library, which would re-case the escapes.
    curl_url_set(url.handle, CURLUPART_FRAGMENT, nullptr, 0);
    std::string with_query = url_part(url.handle, CURLUPART_URL);
    char separator = url_part(url.handle, CURLUPART_QUERY).empty() ? '?' : '&';
    for (const auto& [name, value] : request.query) {
      with_query += separator;
      with_query += form_urlencode(name) + "=" + form_urlencode(value);
      separator = '&';
    }
    if (curl_url_set(url.handle, CURLUPART_URL, with_query.c_str(), 0) != CURLUE_OK) {
      return fail(HttpError::builder(display_url(url.handle)));
    }
  }
  const std::string shown_url = display_url(url.handle);

  HeaderList headers;
  bool has_content_type = false;
  for (const HttpHeader& header : request.headers) {
    if (!valid_header_name(header.name) || !valid_header_value(header.value)) {
      return fail(HttpError::builder());
    }
    has_content_type = has_content_type || same_name(header.name, "content-type");
    if (!headers.add(header.name + ": " + header.value)) {
      return fail(HttpError::builder());
    }
  }
  if (const auto* basic = std::get_if<BasicAuth>(&request.authorization)) {
    if (!headers.add("Authorization: " + basic_authorization_value(*basic))) {
      return fail(HttpError::builder());
    }
  } else if (const auto* bearer = std::get_if<BearerAuth>(&request.authorization)) {
    if (!valid_header_value(bearer->token) ||
        !headers.add("Authorization: Bearer " + bearer->token)) {
      return fail(HttpError::builder());
    }
  }
  // Only the headers asked for: no "Expect: 100-continue" wait, and no form content type
  // that the library would otherwise put on a plain body.
  bool is_form = std::holds_alternative<MultipartForm>(request.body);
  if (!headers.add("Expect:") || (!is_form && !has_content_type && !headers.add("Content-Type:"))) {
    return fail(HttpError::builder());
  }

  CURL* handle = shared_->acquire();
  if (handle == nullptr) {
    return fail(HttpError::request(shown_url));
  }
  struct Release {
    Shared* shared;
    CURL* handle;
    ~Release() { shared->release(handle); }
  } release{shared_.get(), handle};

  // A request carrying a password or key follows no redirect, and nothing follows one
  // from https to plain http.
  const bool follow =
      !request.carries_secret && std::holds_alternative<std::monostate>(request.authorization);
  Transfer transfer;
  std::vector<BodySource> sources;
  transfer.follow = follow;
  transfer.max_body = request.max_body;
  transfer.max_error_body = request.max_error_body;
  MimeHandle mime;
  curl_easy_setopt(handle, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CURLU, url.handle);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, on_socket_options);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &transfer);

  if (const auto* form = std::get_if<MultipartForm>(&request.body)) {
    mime.mime = curl_mime_init(handle);
    if (mime.mime == nullptr) {
      return fail(HttpError::builder(shown_url));
    }
    // Reserved up front: the library keeps a pointer to each source.
    sources.reserve(form->parts.size());
    for (const FormPart& part : form->parts) {
      BodySource& source = sources.emplace_back(BodySource{part.data, 0, &transfer});
      curl_mimepart* added = curl_mime_addpart(mime.mime);
      if (added == nullptr || curl_mime_name(added, part.name.c_str()) != CURLE_OK ||
          curl_mime_data_cb(added, static_cast<curl_off_t>(part.data.size()), on_read_body,
                            on_seek_body, nullptr, &source) != CURLE_OK ||
          (part.file_name && curl_mime_filename(added, part.file_name->c_str()) != CURLE_OK) ||
          (part.content_type && curl_mime_type(added, part.content_type->c_str()) != CURLE_OK)) {
        return fail(HttpError::builder(shown_url));
      }
    }
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.mime);
  } else {
    const auto* bytes = std::get_if<std::string>(&request.body);
    BodySource& source = sources.emplace_back(
        BodySource{bytes != nullptr ? std::string_view(*bytes) : std::string_view(), 0, &transfer});
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, on_read_body);
    curl_easy_setopt(handle, CURLOPT_READDATA, &source);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, on_seek_body);
    curl_easy_setopt(handle, CURLOPT_SEEKDATA, &source);
    // The length is known, so it goes out as Content-Length (0 for no body), not chunked.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(source.data.size()));
  }

  CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 100 || status > 999) {
      return fail(HttpError::request(shown_url));
    }
    if (!follow && is_followed_redirect(status) && transfer.location) {
      return fail(HttpError::redirect(shown_url));
    }
    return HttpResponse{static_cast<std::uint16_t>(status), std::move(transfer.body), true};
  }
  if (code == CURLE_TOO_MANY_REDIRECTS ||
      (code == CURLE_UNSUPPORTED_PROTOCOL && transfer.redirecting)) {
    return fail(HttpError::redirect(shown_url));
  }
  if (transfer.final_headers && transfer.final_code >= 100 && transfer.final_code <= 999) {
    if (!follow && is_followed_redirect(transfer.final_code) && transfer.location) {
      return fail(HttpError::redirect(shown_url));
    }
    return HttpResponse{static_cast<std::uint16_t>(transfer.final_code), std::move(transfer.body),
                        transfer.cut};
  }
  // No reply, or one that is not HTTP (a bare HTTP/0.9 answer, a status line without a
  // status): either way nothing was received.
  return fail(HttpError::request(shown_url));
}

}  // namespace hearthkin
