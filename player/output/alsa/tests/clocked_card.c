/*
 * A sound card for the tests that behaves like hardware: an ALSA external
 * (ioplug) plugin whose hardware pointer runs with the monotonic clock from the
 * moment the stream starts, and which reports an underrun when that pointer
 * passes the last frame written, as a card's DMA engine does when its buffer
 * runs dry. It adds no thread to the program that opens it: the pointer is
 * worked out from the clock whenever ALSA asks, and a timerfd, armed for the
 * moment the buffer will have room for avail_min frames, is what the program
 * polls. ALSA's pulse plugin, by contrast, runs a thread of its own inside the
 * player that the player's busy threads can starve.
 *
 * Configuration, with the library named through pcm_type:
 *   pcm_type.clocked { lib "/path/libasound_module_pcm_clocked.so" }
 *   pcm.name {
 *       type clocked
 *       capture "/path/capture.raw"   # optional: every frame written, appended
 *       log "/path/card.log"          # optional: starts, underruns, stops
 *       buffer_max_bytes 176400       # optional: the largest buffer, in bytes
 *       rates [ 44100 88200 ]         # optional: the only rates it takes
 *       unplugged "/path/switch"      # optional: see below
 *       stalled "/path/switch"        # optional: see below
 *   }
 * Takes interleaved 32-bit float samples, 1 to 8 channels, any rate from
 * 8000 Hz to 384000 Hz unless `rates` names them.
 *
 * Two switches make it behave as converters do that go wrong; each is a file
 * name, and the switch is on while that file exists:
 *   unplugged  a USB converter pulled out or switched off: an open stream is
 *              disconnected for good (every call answers -ENODEV, as ALSA's
 *              own devices do), and opening the card fails with -ENODEV until
 *              the switch is off again;
 *   stalled    a device whose clock stands still (some drivers after a sleep):
 *              the pointer does not move and nothing wakes the program; once
 *              the switch is off the clock runs on from where it stopped.
 *
 * The log has one line per event, each beginning with the wall-clock time in
 * seconds since the epoch:
 *   T hw_params: R Hz, buffer B frames, period P frames
 *   T start
 *   T underrun: the pointer passed frame W, the last one written, after S s
 *   T stop: played P of W frames written in S s
 *   T unplugged
 *   T stalled at frame F
 *   T running again after S s
 *   T close: N starts, U underruns, W frames written
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
    snd_pcm_ioplug_t io;
    int timer;          /* timerfd on CLOCK_MONOTONIC: the poll descriptor */
    int capture;        /* -1 when not capturing */
    FILE *log;          /* NULL when not logging */
    struct timespec t0; /* when the stream started */
    int running;
    int ran_dry;        /* the pointer passed what was written since the start */
    uint64_t written;   /* frames written since the last prepare */
    uint64_t boundary;
    uint64_t avail_min;
    char *unplugged; /* switch files (copies), NULL when not given */
    char *stalled;
    int disconnected;      /* unplugged while open: dead for good */
    int frozen;            /* the clock stands still since frozen_since */
    struct timespec frozen_since;
    /* totals over the life of the device */
    unsigned long starts;
    unsigned long underruns;
    uint64_t all_written;
} clocked_t;

static double wall_seconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void note(clocked_t *card, const char *format, ...)
{
    va_list args;
    if (!card->log)
        return;
    fprintf(card->log, "%.3f ", wall_seconds());
    va_start(args, format);
    vfprintf(card->log, format, args);
    va_end(args);
    fputc('\n', card->log);
    fflush(card->log);
}

static int64_t nanoseconds_since(const struct timespec *t0)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)(now.tv_sec - t0->tv_sec) * 1000000000 + (now.tv_nsec - t0->tv_nsec);
}

static int switched_on(const char *path)
{
    return path && access(path, F_OK) == 0;
}

/* Frames the hardware has played since the start, by the clock; a stalled
   clock stays where it stopped. */
static uint64_t clock_frames(const clocked_t *card)
{
    int64_t ns = nanoseconds_since(&card->t0);
    if (card->frozen)
        ns -= nanoseconds_since(&card->frozen_since);
    if (ns <= 0)
        return 0;
    return (uint64_t)((__int128)ns * card->io.rate / 1000000000);
}

/* Arms the timer for the moment the pointer reaches frame `frame`. */
static void wake_at_frame(clocked_t *card, uint64_t frame)
{
    struct itimerspec when;
    int64_t ns = (int64_t)((__int128)frame * 1000000000 / card->io.rate);
    memset(&when, 0, sizeof when);
    ns += (int64_t)card->t0.tv_sec * 1000000000 + card->t0.tv_nsec;
    if (ns <= 0)
        ns = 1; /* an absolute time of zero would disarm the timer */
    when.it_value.tv_sec = ns / 1000000000;
    when.it_value.tv_nsec = ns % 1000000000;
    timerfd_settime(card->timer, TFD_TIMER_ABSTIME, &when, NULL);
}

static void wake_now(clocked_t *card)
{
    struct itimerspec when;
    memset(&when, 0, sizeof when);
    when.it_value.tv_nsec = 1;
    timerfd_settime(card->timer, 0, &when, NULL);
}

static void disarm(clocked_t *card)
{
    struct itimerspec off;
    memset(&off, 0, sizeof off);
    timerfd_settime(card->timer, 0, &off, NULL);
}

/* Looks at the switches; true when the card is gone. A stall stops the clock
   (and the wake-ups); its end moves the start on by the time it lasted, so
   the clock runs on from where it stopped. */
static int look_at_switches(clocked_t *card)
{
    if (!card->disconnected && switched_on(card->unplugged)) {
        card->disconnected = 1;
        note(card, "unplugged");
        disarm(card);
        snd_pcm_ioplug_set_state(&card->io, SND_PCM_STATE_DISCONNECTED);
    }
    if (card->disconnected)
        return 1;
    if (!card->frozen && switched_on(card->stalled)) {
        if (card->running)
            note(card, "stalled at frame %llu", (unsigned long long)clock_frames(card));
        card->frozen = 1;
        clock_gettime(CLOCK_MONOTONIC, &card->frozen_since);
        disarm(card);
    } else if (card->frozen && !switched_on(card->stalled)) {
        const int64_t ns = nanoseconds_since(&card->frozen_since);
        int64_t t0 = (int64_t)card->t0.tv_sec * 1000000000 + card->t0.tv_nsec + ns;
        card->t0.tv_sec = t0 / 1000000000;
        card->t0.tv_nsec = t0 % 1000000000;
        card->frozen = 0;
        if (card->running)
            note(card, "running again after %.3f s", (double)ns / 1e9);
    }
    return 0;
}

/* The frame at which the program should be woken: when avail_min frames are
   free, or, while draining, when everything written has played. */
static uint64_t wake_frame(const clocked_t *card)
{
    const uint64_t buffer = card->io.buffer_size;
    if (card->io.state == SND_PCM_STATE_DRAINING)
        return card->written;
    if (card->written + card->avail_min <= buffer)
        return 0;
    return card->written + card->avail_min - buffer;
}

static int clocked_start(snd_pcm_ioplug_t *io)
{
    clocked_t *card = io->private_data;
    if (look_at_switches(card))
        return -ENODEV;
    clock_gettime(CLOCK_MONOTONIC, &card->t0);
    if (card->frozen)
        card->frozen_since = card->t0;
    card->running = 1;
    card->ran_dry = 0;
    card->starts++;
    note(card, "start");
    if (!card->frozen)
        wake_at_frame(card, wake_frame(card));
    return 0;
}

/* Ends a run: what it played, by the clock or up to where it ran dry. */
static void end_run(clocked_t *card)
{
    uint64_t played;
    if (!card->running)
        return;
    played = clock_frames(card);
    if (played > card->written)
        played = card->written;
    note(card, "stop: played %llu of %llu frames written in %.3f s", (unsigned long long)played,
         (unsigned long long)card->written, (double)played / card->io.rate);
    card->running = 0;
}

static int clocked_stop(snd_pcm_ioplug_t *io)
{
    clocked_t *card = io->private_data;
    end_run(card);
    disarm(card);
    return card->disconnected ? -ENODEV : 0;
}

static snd_pcm_sframes_t clocked_pointer(snd_pcm_ioplug_t *io)
{
    clocked_t *card = io->private_data;
    uint64_t played;
    if (look_at_switches(card))
        return -ENODEV;
    if (!card->running)
        return 0;
    played = clock_frames(card);
    if (played > card->written) {
        if (io->state == SND_PCM_STATE_DRAINING)
            return (snd_pcm_sframes_t)(card->written % card->boundary);
        if (!card->ran_dry) {
            card->ran_dry = 1;
            card->underruns++;
            note(card, "underrun: the pointer passed frame %llu, the last one written, after %.3f s",
                 (unsigned long long)card->written, (double)card->written / io->rate);
        }
        return -EPIPE;
    }
    return (snd_pcm_sframes_t)(played % card->boundary);
}

static snd_pcm_sframes_t clocked_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                          snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    clocked_t *card = io->private_data;
    if (look_at_switches(card))
        return -ENODEV;
    if (card->capture >= 0) {
        /* Interleaved floats, gathered from the areas in chunks. */
        float chunk[4096];
        const unsigned channels = io->channels;
        const snd_pcm_uframes_t per_chunk = sizeof chunk / sizeof chunk[0] / channels;
        snd_pcm_uframes_t done = 0;
        while (done < size) {
            snd_pcm_uframes_t n = size - done < per_chunk ? size - done : per_chunk;
            size_t bytes = n * channels * sizeof(float);
            const char *at;
            snd_pcm_uframes_t f;
            unsigned c;
            for (f = 0; f < n; f++)
                for (c = 0; c < channels; c++) {
                    const snd_pcm_channel_area_t *a = &areas[c];
                    memcpy(&chunk[f * channels + c],
                           (const char *)a->addr + (a->first + (offset + done + f) * a->step) / 8, sizeof(float));
                }
            at = (const char *)chunk;
            while (bytes > 0) {
                ssize_t w = write(card->capture, at, bytes);
                if (w < 0) {
                    if (errno == EINTR)
                        continue;
                    return -errno;
                }
                at += w;
                bytes -= (size_t)w;
            }
            done += n;
        }
    }
    card->written += size;
    card->all_written += size;
    if (card->running && !card->frozen)
        wake_at_frame(card, wake_frame(card));
    return (snd_pcm_sframes_t)size;
}

static int clocked_prepare(snd_pcm_ioplug_t *io)
{
    clocked_t *card = io->private_data;
    if (look_at_switches(card))
        return -ENODEV;
    end_run(card);
    card->written = 0;
    card->ran_dry = 0;
    wake_now(card); /* the whole buffer is free */
    return 0;
}

static int clocked_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params)
{
    clocked_t *card = io->private_data;
    snd_pcm_uframes_t value = 0;
    if (snd_pcm_sw_params_get_boundary(params, &value) == 0 && value > 0)
        card->boundary = value;
    if (snd_pcm_sw_params_get_avail_min(params, &value) == 0 && value > 0)
        card->avail_min = value;
    return 0;
}

static int clocked_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *params)
{
    clocked_t *card = io->private_data;
    (void)params;
    card->avail_min = io->period_size;
    note(card, "hw_params: %u Hz, buffer %lu frames, period %lu frames", io->rate, (unsigned long)io->buffer_size,
         (unsigned long)io->period_size);
    /* Until sw_params says otherwise: a multiple of the buffer that no run reaches. */
    card->boundary = io->buffer_size;
    while (card->boundary <= (UINT64_C(1) << 62) / 2)
        card->boundary *= 2;
    return 0;
}

static int clocked_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfds, unsigned int nfds,
                                unsigned short *revents)
{
    clocked_t *card = io->private_data;
    uint64_t expirations;
    (void)nfds;
    if (pfds[0].revents & POLLIN)
        while (read(card->timer, &expirations, sizeof expirations) < 0 && errno == EINTR)
            ;
    *revents = 0;
    if (look_at_switches(card)) {
        /* Gone: the program's next call hears of it. */
        *revents = POLLOUT | POLLERR;
    } else if (card->frozen) {
        /* Nothing moves, nothing wakes the program. */
    } else if (!card->running) {
        *revents = POLLOUT;
    } else {
        const uint64_t played = clock_frames(card);
        const uint64_t target = wake_frame(card);
        /* Running dry wakes the program too: its next call sees the underrun. */
        if (played >= target || played > card->written)
            *revents = POLLOUT;
        else
            wake_at_frame(card, target);
    }
    return 0;
}

static int clocked_close(snd_pcm_ioplug_t *io)
{
    clocked_t *card = io->private_data;
    end_run(card);
    note(card, "close: %lu starts, %lu underruns, %llu frames written", card->starts, card->underruns,
         (unsigned long long)card->all_written);
    if (card->log)
        fclose(card->log);
    if (card->capture >= 0)
        close(card->capture);
    close(card->timer);
    free(card->unplugged);
    free(card->stalled);
    free(card);
    return 0;
}

static const snd_pcm_ioplug_callback_t clocked_callbacks = {
    .start = clocked_start,
    .stop = clocked_stop,
    .pointer = clocked_pointer,
    .transfer = clocked_transfer,
    .close = clocked_close,
    .hw_params = clocked_hw_params,
    .sw_params = clocked_sw_params,
    .prepare = clocked_prepare,
    .poll_revents = clocked_poll_revents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(clocked)
{
    snd_config_iterator_t i, next;
    const char *capture = NULL;
    const char *log = NULL;
    const char *unplugged = NULL;
    const char *stalled = NULL;
    long buffer_max_bytes = 0;
    unsigned int rates[16];
    unsigned int rate_count = 0;
    clocked_t *card;
    int err;
    static const unsigned int accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_FLOAT_LE};

    (void)root;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0)
            continue;
        if (strcmp(id, "capture") == 0) {
            if (snd_config_get_string(n, &capture) < 0) {
                SNDERR("clocked: capture must be a file name");
                return -EINVAL;
            }
            continue;
        }
        if (strcmp(id, "log") == 0) {
            if (snd_config_get_string(n, &log) < 0) {
                SNDERR("clocked: log must be a file name");
                return -EINVAL;
            }
            continue;
        }
        if (strcmp(id, "unplugged") == 0 || strcmp(id, "stalled") == 0) {
            if (snd_config_get_string(n, strcmp(id, "unplugged") == 0 ? &unplugged : &stalled) < 0) {
                SNDERR("clocked: %s must be a file name", id);
                return -EINVAL;
            }
            continue;
        }
        if (strcmp(id, "rates") == 0) {
            snd_config_iterator_t j, next_j;
            if (snd_config_get_type(n) != SND_CONFIG_TYPE_COMPOUND) {
                SNDERR("clocked: rates must be a list of rates");
                return -EINVAL;
            }
            snd_config_for_each(j, next_j, n)
            {
                long rate = 0;
                if (snd_config_get_integer(snd_config_iterator_entry(j), &rate) < 0 || rate < 8000 ||
                    rate > 384000 || rate_count == sizeof rates / sizeof rates[0]) {
                    SNDERR("clocked: rates must be up to 16 rates from 8000 to 384000");
                    return -EINVAL;
                }
                rates[rate_count++] = (unsigned int)rate;
            }
            continue;
        }
        if (strcmp(id, "buffer_max_bytes") == 0) {
            if (snd_config_get_integer(n, &buffer_max_bytes) < 0 || buffer_max_bytes < 128) {
                SNDERR("clocked: buffer_max_bytes must be a number of bytes, at least 128");
                return -EINVAL;
            }
            continue;
        }
        SNDERR("clocked: unknown field %s", id);
        return -EINVAL;
    }
    if (stream != SND_PCM_STREAM_PLAYBACK)
        return -EINVAL;
    /* An unplugged converter is not there to be opened. */
    if (switched_on(unplugged))
        return -ENODEV;

    card = calloc(1, sizeof *card);
    if (!card)
        return -ENOMEM;
    card->capture = -1;
    /* The configuration's strings go once the card is open. */
    card->unplugged = unplugged ? strdup(unplugged) : NULL;
    card->stalled = stalled ? strdup(stalled) : NULL;
    card->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (card->timer < 0) {
        err = -errno;
        free(card);
        return err;
    }
    if (capture) {
        card->capture = open(capture, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (card->capture < 0) {
            err = -errno;
            SNDERR("clocked: cannot open %s: %s", capture, strerror(errno));
            goto fail;
        }
    }
    if (log) {
        card->log = fopen(log, "ae");
        if (!card->log) {
            err = -errno;
            SNDERR("clocked: cannot open %s: %s", log, strerror(errno));
            goto fail;
        }
    }

    card->io.version = SND_PCM_IOPLUG_VERSION;
    card->io.name = "Clocked test card";
    card->io.callback = &clocked_callbacks;
    card->io.private_data = card;
    card->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    card->io.poll_fd = card->timer;
    card->io.poll_events = POLLIN;
    card->io.mmap_rw = 0;
    err = snd_pcm_ioplug_create(&card->io, name, stream, mode);
    if (err < 0)
        goto fail;

    if ((err = snd_pcm_ioplug_set_param_list(&card->io, SND_PCM_IOPLUG_HW_ACCESS, 1, accesses)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&card->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8)) < 0 ||
        (err = rate_count > 0
                   ? snd_pcm_ioplug_set_param_list(&card->io, SND_PCM_IOPLUG_HW_RATE, rate_count, rates)
                   : snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_RATE, 8000, 384000)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 8 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128,
                                               buffer_max_bytes > 0 ? (unsigned)buffer_max_bytes : 64u << 20)) < 0) {
        snd_pcm_ioplug_delete(&card->io);
        return err;
    }
    *pcmp = card->io.pcm;
    return 0;

fail:
    if (card->log)
        fclose(card->log);
    if (card->capture >= 0)
        close(card->capture);
    close(card->timer);
    free(card->unplugged);
    free(card->stalled);
    free(card);
    return err;
}

SND_PCM_PLUGIN_SYMBOL(clocked);
