#pragma once

#include "digest.h"
#include "failure.h"

#include <cstdint>
#include <string>
#include <vector>

// HTTP and HTTPS downloads by libcurl, bounded in time and size, conditional on what the last
// download of the same file answered.

struct FetchRequest
{
    std::vector<std::string> urls; // mirrors, tried in this order
    std::string etag; // of the copy at hand: If-None-Match
    std::string lastModified; // of the copy at hand: If-Modified-Since
    std::string caFile; // empty: the system's CA store
    std::string user; // basic authentication, when not empty
    std::string password;
    std::string userAgent;
    std::uint64_t maxSize = std::uint64_t { 1 } << 30; // bytes of body, checked as they come
    long connectTimeout = 30; // seconds
    long lowSpeedLimit = 1024; // bytes a second, below which for lowSpeedTime the server is
    long lowSpeedTime = 60; // given up on
    int attempts = 3; // per mirror, for network errors and 5xx answers
    long retryDelay = 2000; // milliseconds before the second attempt, doubled after each
    std::vector<DigestKind> digests; // made of the body as it is written (fetchTo)
};

struct FetchAnswer
{
    bool notModified = false; // 304: the copy at hand is current, and nothing was written
    std::string url; // the mirror that answered
    std::string etag;
    std::string lastModified;
    std::uint64_t size = 0; // bytes written
    std::vector<std::string> digests; // of the body, as the request's digests name them
};

// Each fetch runs in a child process of its own, which alone loads libcurl with its TLS library
// and CA store: the caller never maps them, so that what it does next (an import) runs without
// the memory they hold.

// Downloads into the file open at fd, which is emptied before each attempt. A failure's reason
// says why each mirror failed.
Result<FetchAnswer> fetchTo(const FetchRequest &request, int fd);

// The same for a small file (a checksum), into text, without a condition.
Result<FetchAnswer> fetchText(const FetchRequest &request, std::string &text);
