#include "shell/now_playing.h"

#include <utility>

namespace quenda::shell {

NowPlaying::NowPlaying(std::string stationTitle) : station_(std::move(stationTitle)) {}

void NowPlaying::arrived(std::vector<station::TitleChange> changes)
{
    for (station::TitleChange& change : changes) {
        // Titles are announced in stream order; one that claims an earlier frame
        // than the last one waiting is taken to start where that one does.
        if (!pending_.empty() && change.frame <= pending_.back().frame) {
            change.frame = pending_.back().frame;
            pending_.back() = std::move(change);  // only the later one would be heard
        } else if (pending_.size() >= MaxPending) {
            pending_.back().title = std::move(change.title);
        } else {
            pending_.push_back(std::move(change));
        }
    }
}

bool NowPlaying::played(std::int64_t playedInputFrames)
{
    bool reached = false;
    std::string latest;
    while (!pending_.empty() && pending_.front().frame < playedInputFrames) {
        latest = std::move(pending_.front().title);
        pending_.pop_front();
        reached = true;
    }
    if (!reached) return false;
    if (anyHeard_ && latest == heard_) return false;
    anyHeard_ = true;
    heard_ = std::move(latest);
    ++track_;
    return true;
}

const std::string& NowPlaying::title() const
{
    return heard_.empty() ? station_ : heard_;
}

std::string withoutUserInfo(std::string_view url)
{
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const std::size_t start = scheme + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string result(url.substr(0, start));
    result += url.substr(start + at + 1);
    return result;
}

}  // namespace quenda::shell
