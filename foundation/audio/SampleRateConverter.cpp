#include "foundation/audio/SampleRateConverter.h"

#include "foundation/audio/internal/TargetClones.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <numeric>

namespace {

// The stop-band attenuation of every filter, in decibels.
constexpr double kAttenuation = 170.0;
// Transition width x taps / rate of a Kaiser-windowed sinc at 170 dB:
// (170 - 7.95) / 14.36.
constexpr double kWidthFactor = 11.284818941504179;
// The long filter's transition band stays narrower than this, in hertz.
constexpr double kMaxTransition = 100.0;
// The largest transform of the long filter: intermediate rates up to about
// 4.6 MHz (DSD64 as PCM, 768 kHz x 3). A file or request naming an absurd
// rate must not make the converter allocate gigabytes and spend minutes on
// its design.
constexpr int64_t kMaxFftSize = int64_t{1} << 20;

constexpr double kFactorials[16] = {
    1.0,       1.0,        2.0,         6.0,          24.0,          120.0,          720.0,           5040.0,
    40320.0,   362880.0,   3628800.0,   39916800.0,   479001600.0,   6227020800.0,   87178291200.0,   1307674368000.0,
};

int64_t CeilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

int64_t NextPowerOfTwo(int64_t n)
{
    int64_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// The long filter: 16384 x c - 1 taps for the smallest c of 1, 2, 4... whose
// transition at rate is under 100 Hz.
int64_t LongFilterTaps(int64_t rate)
{
    for (int64_t c = 1;; c *= 2) {
        const int64_t taps = 16384 * c - 1;
        if (rate * kWidthFactor / static_cast<double>(taps - 1) < kMaxTransition || taps > kMaxFftSize)
            return taps;
    }
}

// The Kaiser-windowed sinc of taps taps (odd) with cut-off cutoff at rate,
// scaled by gain, tap n (from -(taps - 1) / 2) at index n + (taps - 1) / 2.
void MakeTaps(double* out, int64_t taps, double cutoff, double rate, double gain)
{
    const double beta = KaiserBeta(kAttenuation);
    const double i0Beta = BesselI0(beta);
    const int64_t middle = (taps - 1) / 2;
    const double span = static_cast<double>(taps - 1) * static_cast<double>(taps - 1);
    // Both halves are mirror images (the window and the sinc are even), so
    // each value is computed once.
    for (int64_t n = 0; n <= middle; ++n) {
        const double nd = static_cast<double>(n);
        const double window = BesselI0(beta * std::sqrt(1.0 - 4.0 * nd * nd / span)) / i0Beta;
        const double x = 2.0 * std::numbers::pi * cutoff * nd / rate;
        const double sinc = x == 0.0 ? 1.0 : std::sin(x) / x;
        const double tap = (1.0 / rate) * 2.0 * cutoff * sinc * window * gain;
        out[middle + n] = tap;
        out[middle - n] = tap;
    }
}

// One polyphase output: taps x samples over n terms, in four running sums
// so that the additions do not wait on one another.
inline __attribute__((always_inline)) double Dot(const double* taps, const double* samples, int64_t n)
{
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += taps[i] * samples[i];
        s1 += taps[i + 1] * samples[i + 1];
        s2 += taps[i + 2] * samples[i + 2];
        s3 += taps[i + 3] * samples[i + 3];
    }
    for (; i < n; ++i)
        s0 += taps[i] * samples[i];
    return (s0 + s1) + (s2 + s3);
}

// The polyphase stage of one channel: output i takes the row of its phase
// from the table entry and the samples from frame m on; m then moves on by
// the entry's advance. Upward a fixed count of outputs, from frame first;
// downward every output whose first frame is below end. Returns the outputs
// made and leaves the next entry in index and the next frame in m. Compiled
// also for AVX2 machines, with the same arithmetic.
struct PolyphaseTables {
    const double* rows;
    int64_t columns;
    const int32_t* phases;
    const int32_t* advances;
    int64_t entries;
};

TUNDO_TARGET_CLONES int64_t RunPolyphase(
    const PolyphaseTables& t, const double* samples, int64_t& m, int64_t& index, double* out, int64_t count,
    int64_t end)
{
    int64_t o = 0;
    int64_t i = index;
    int64_t frame = m;
    while (o < count && frame < end) {
        out[o++] = Dot(t.rows + static_cast<int64_t>(t.phases[i]) * t.columns, samples + frame, t.columns);
        frame += t.advances[i];
        if (++i == t.entries)
            i = 0;
    }
    index = i;
    m = frame;
    return o;
}

template <SampleLayout L>
void ReadFrames(const uint8_t* data, uint32_t channels, int64_t frames, int64_t need,
                std::vector<std::vector<double>>& to, int64_t at)
{
    using S = pcm::Sample<L>;
    constexpr uint32_t B = S::kBytes;
    for (uint32_t c = 0; c < channels; ++c) {
        double* out = to[c].data() + at;
        for (int64_t f = 0; f < frames; ++f)
            out[f] = S::Read(data + (static_cast<size_t>(f) * channels + c) * B);
        std::fill(out + frames, out + need, 0.0);
    }
}

template <SampleLayout L>
void WriteFrames(uint8_t* data, uint32_t channels, int64_t from, int64_t to,
                 const std::vector<std::vector<double>>& produced)
{
    using S = pcm::Sample<L>;
    constexpr uint32_t B = S::kBytes;
    for (uint32_t c = 0; c < channels; ++c) {
        const double* in = produced[c].data();
        for (int64_t f = from; f < to; ++f)
            S::Write(data + (static_cast<size_t>(f - from) * channels + c) * B, in[f]);
    }
}

} // namespace

double KaiserBeta(double attenuation)
{
    if (attenuation <= 21.0)
        return 0.0;
    if (attenuation <= 50.0)
        return 0.5842 * std::pow(attenuation - 21.0, 0.4) + 0.07886 * (attenuation - 21.0);
    return 0.1102 * (attenuation - 8.7);
}

double BesselI0(double x)
{
    double sum = 1.0;
    for (int k = 1; k <= 15; ++k) {
        const double term = std::pow(x / 2.0, k) / kFactorials[k];
        sum += term * term;
    }
    return sum;
}

SampleRateConverter::~SampleRateConverter() { Release(); }

void SampleRateConverter::Release()
{
    design_ = Design{};
    ready_ = false;
    equalRates_ = false;
    rows_ = {};
    phaseTable_ = {};
    advanceTable_ = {};
    longFilter_.Release();
    half_ = 0;
    filtered_ = {};
    work_.clear();
    history_ = {};
    tail_ = {};
    block_ = {};
    produced_ = {};
    held_ = position_ = phaseIndex_ = offset_ = latency_ = 0;
    first_ = true;
    inputFrames_ = emittedFrames_ = totalInputBytes_ = totalOutputBytes_ = 0;
    queue_.Take(-1);
    queue_.Compact(0);
}

bool SampleRateConverter::Init(const WaveFormat& input, uint32_t outputRate)
{
    Release();
    Design& d = design_;
    d.channels = input->nChannels;
    d.inputRate = input->nSamplesPerSec;
    d.outputRate = outputRate;
    d.bytesPerSample = input->wBitsPerSample / 8u;
    d.layout = LayoutOf(input);
    // The remixer hands on at most 8 channels; more would only size the
    // histories from a count read out of a file.
    if (d.channels == 0 || d.channels > 8 || d.bytesPerSample == 0)
        return false;
    constexpr uint32_t kMaxRate = std::numeric_limits<int32_t>::max();
    if (d.inputRate == 0 || d.outputRate == 0 || d.inputRate > kMaxRate || d.outputRate > kMaxRate)
        return false;
    if (d.inputRate == d.outputRate) {
        equalRates_ = true;
        ready_ = true;
        return true;
    }
    d.up = d.inputRate < d.outputRate;
    const int64_t g = std::gcd(int64_t{d.inputRate}, int64_t{d.outputRate});
    const int64_t reduced = d.up ? d.inputRate / g : d.outputRate / g;
    if (reduced == 1)
        d.factor = 1;
    else if (reduced % 2 == 0)
        d.factor = 2;
    else if (reduced % 3 == 0)
        d.factor = 3;
    else
        return false;
    bool designed = false;
    try {
        designed = d.up ? DesignUp(g) : DesignDown(g);
        designed = designed && AllocateChannels();
    } catch (const std::bad_alloc&) {
        designed = false;
    }
    if (!designed) {
        Release();
        return false;
    }
    ready_ = true;
    return true;
}

bool SampleRateConverter::DesignLongFilter(int64_t taps, double cutoff, double rate, double gainForPair)
{
    const int64_t size = 2 * NextPowerOfTwo(taps);
    if (size > kMaxFftSize)
        return false;
    design_.fftTaps = taps;
    design_.fftSize = size;
    half_ = size / 2;
    std::vector<double> filter(static_cast<size_t>(taps));
    MakeTaps(filter.data(), taps, cutoff, rate, gainForPair);
    if (design_.up)
        filtered_.assign(static_cast<size_t>(size), 0.0);
    // The gain is set for a transform pair of F points that returns F / 2
    // times its input; the filter applies the convolution at that gain.
    const auto direction = design_.up ? audio_internal::LongFilter::Direction::Decimate
                                      : audio_internal::LongFilter::Direction::Interpolate;
    return longFilter_.Design(filter.data(), taps, half_, design_.factor, direction, static_cast<double>(size) / 2.0);
}

// The polyphase filter at the virtual rate, from sourceRate samples a
// second: it passes up to half the input rate and its transition is width
// hertz wide; each phase sums to about 1.
bool SampleRateConverter::MakePolyphaseRows(int64_t width, int64_t sourceRate)
{
    const int64_t virtualRate = design_.virtualRate, halfInput = design_.inputRate / 2;
    int64_t taps = static_cast<int64_t>(static_cast<double>(virtualRate) / static_cast<double>(width) * kWidthFactor + 1);
    if (taps % 2 == 0)
        ++taps;
    const int64_t phases = design_.phases;
    const int64_t columns = taps / phases + 1;
    design_.polyphaseTaps = taps;
    design_.tapsPerPhase = columns;
    std::vector<double> filter(static_cast<size_t>(taps));
    MakeTaps(filter.data(), taps, static_cast<double>(width / 2 + halfInput), static_cast<double>(virtualRate),
             static_cast<double>(virtualRate) / static_cast<double>(sourceRate));
    rows_.assign(static_cast<size_t>(phases * columns), 0.0);
    for (int64_t k = 0; k < taps; ++k)
        rows_[static_cast<size_t>((k % phases) * columns + k / phases)] = filter[static_cast<size_t>(k)];
    return true;
}

// Output j of the polyphase stage sits at tick t = firstTick + j x step and
// uses the input samples from m = ceil(t / P) on, with the taps phi + n x P,
// phi = P x m - t. The tables hold phi and the step of m to the next output.
bool SampleRateConverter::MakePhaseTables(int64_t entries, int64_t firstTick)
{
    const int64_t phases = design_.phases;
    const int64_t step = design_.step;
    phaseTable_.resize(static_cast<size_t>(entries));
    advanceTable_.resize(static_cast<size_t>(entries));
    for (int64_t j = 0; j < entries; ++j) {
        const int64_t tick = firstTick + j * step;
        const int64_t m = CeilDiv(tick, phases);
        phaseTable_[static_cast<size_t>(j)] = static_cast<int32_t>(phases * m - tick);
        advanceTable_[static_cast<size_t>(j)] = static_cast<int32_t>(CeilDiv(tick + step, phases) - m);
    }
    return true;
}

bool SampleRateConverter::DesignUp(int64_t g)
{
    Design& d = design_;
    const int64_t fin = d.inputRate, fout = d.outputRate, k = d.factor;
    d.virtualRate = (fin / g) * fout;
    if (d.virtualRate > std::numeric_limits<int32_t>::max())
        return false;
    d.phases = d.virtualRate / fin;
    d.step = d.virtualRate / (k * fout);

    // The long filter at K x the output rate, cut at half the input rate;
    // its size is checked before anything is sized from the rates.
    const int64_t longTaps = LongFilterTaps(k * fout);
    const double longSize = 2.0 * static_cast<double>(NextPowerOfTwo(longTaps));
    if (longSize > kMaxFftSize)
        return false;

    // Polyphase stage from the input rate to K x the output rate: it stops
    // from half of K x the output rate.
    if (!MakePolyphaseRows((k * fout) / 2 - fin / 2, fin))
        return false;
    const int64_t taps = d.polyphaseTaps;
    if (!DesignLongFilter(longTaps, static_cast<double>(fin / 2), static_cast<double>(k * fout), 2.0 / longSize))
        return false;

    held_ = ((taps - 1) / 2) / d.phases + 1;
    latency_ = longTaps / 2 / k;
    d.latency = latency_;
    // Where the grid starts, so that the discarded latency leaves the output
    // lined up with the input to the tick: the polyphase filter looks
    // (taps - 1) / 2 ticks ahead of its output and the input starts held
    // frames into the history; the long filter's delay of (longTaps - 1) / 2
    // intermediate samples is discarded as latency x K, the rest by starting
    // the decimation that many samples in.
    const int64_t firstTick = held_ * d.phases - (taps - 1) / 2;
    offset_ = (longTaps - 1) / 2 - k * latency_;
    position_ = firstTick;
    return MakePhaseTables(k * d.phases, firstTick);
}

bool SampleRateConverter::DesignDown(int64_t g)
{
    Design& d = design_;
    const int64_t fin = d.inputRate, fout = d.outputRate, k = d.factor;
    const int64_t intermediate = fin * k;

    // The long filter at K x the input rate: its stop band begins at half
    // the output rate; gain K makes up for the zero-stuffing.
    const int64_t longTaps = LongFilterTaps(intermediate);
    const double width = static_cast<double>(intermediate) * kWidthFactor / static_cast<double>(longTaps - 1);
    const double longSize = 2.0 * static_cast<double>(NextPowerOfTwo(longTaps));
    if (!DesignLongFilter(longTaps, (static_cast<double>(fout) - width) / 2.0, static_cast<double>(intermediate),
                          static_cast<double>(intermediate) / static_cast<double>(fin) * 2.0 / longSize))
        return false;

    int64_t taps;
    if (k == 1) {
        // Plain decimation: one phase whose single tap 1.0 moves on
        // input / output frames per output.
        d.virtualRate = fin;
        d.phases = 1;
        d.step = fin / fout;
        taps = 1;
        d.polyphaseTaps = 1;
        d.tapsPerPhase = 2;
        rows_ = {1.0, 0.0};
    } else {
        d.virtualRate = (fin / g) * fout;
        if (d.virtualRate > std::numeric_limits<int32_t>::max())
            return false;
        d.phases = d.virtualRate / intermediate;
        d.step = d.virtualRate / fout;
        // From K x the input rate: it stops from half of that.
        if (!MakePolyphaseRows(intermediate / 2 - fin / 2, intermediate))
            return false;
        taps = d.polyphaseTaps;
    }

    latency_ = static_cast<int64_t>(static_cast<double>(longTaps) * 0.5 / (static_cast<double>(intermediate) / fout) +
                                    static_cast<double>(taps) * 0.5 / (static_cast<double>(d.virtualRate) / fout));
    d.latency = latency_;
    // Where the grid starts, so that the discarded latency leaves the output
    // lined up with the input to the tick: the filtered block enters the
    // history after tapsPerPhase + 1 earlier samples, the long filter delays
    // by (longTaps - 1) / 2 samples and the polyphase filter looks
    // (taps - 1) / 2 ticks ahead of its output.
    const int64_t firstTick =
        (d.tapsPerPhase + 1 + (longTaps - 1) / 2) * d.phases - (taps - 1) / 2 - latency_ * d.step;
    position_ = firstTick;
    offset_ = 0;
    return MakePhaseTables(d.phases, firstTick);
}

bool SampleRateConverter::AllocateChannels()
{
    const Design& d = design_;
    const size_t channels = d.channels;
    const auto half = static_cast<size_t>(half_);
    const auto columns = static_cast<size_t>(d.tapsPerPhase);
    const auto k = static_cast<size_t>(d.factor);
    if (d.up)
        work_.assign(channels, std::vector<double>(half, 0.0));
    // Up: input frames. Down: filtered samples, tapsPerPhase + 1 earlier
    // ones, the block and its tail.
    history_.assign(channels, std::vector<double>(d.up ? columns + half + 2 : columns + 1 + 2 * half, 0.0));
    if (d.up)
        tail_.assign(channels, std::vector<double>(half / k + 2, 0.0));
    else
        block_.assign(channels, std::vector<double>(k + half / k + 1, 0.0));
    // At most one output per intermediate sample, plus the one at the edge.
    produced_.assign(channels, std::vector<double>(half + 2, 0.0));
    return true;
}

int64_t SampleRateConverter::NeedUp() const
{
    const Design& d = design_;
    const int64_t span = CeilDiv(half_ * d.inputRate, d.factor * d.outputRate);
    return span + 1 + d.tapsPerPhase - held_;
}

int64_t SampleRateConverter::NeedDown() const { return (half_ - offset_ - 1) / design_.factor + 1; }

bool SampleRateConverter::Process(PcmBuffer& input, bool endOfStream)
{
    if (!ready_)
        return false;
    const Design& d = design_;
    if (input.format->nSamplesPerSec != d.inputRate || input.format->nChannels != d.channels ||
        input.format->wBitsPerSample / 8u != d.bytesPerSample || LayoutOf(input.format) != d.layout)
        return false;
    totalInputBytes_ += input.GetLength();
    if (equalRates_) {
        output.Copy(input);
        return true;
    }

    const uint32_t frameBytes = d.bytesPerSample * d.channels;
    // The input's format at the output rate (same channels and bits, so the
    // block align stands).
    WaveFormat format = input.format;
    format->nSamplesPerSec = d.outputRate;
    format->nAvgBytesPerSec = std::max<uint32_t>(1, static_cast<uint32_t>(format->nBlockAlign) * d.outputRate);
    const uint64_t inputFrames = input.GetLength() / frameBytes;
    const uint64_t room = 2 * ((inputFrames + PcmBuffer::kSilenceFrames) * d.outputRate / d.inputRate);
    if (room > UINT32_MAX || !output.AllocateFrames(static_cast<uint32_t>(room), format))
        return false;

    queue_.Append(input, PcmBuffer::Borrow::Yes);
    if (endOfStream) {
        PcmBuffer silence = PcmBuffer::MakeSilence(input.format);
        if (silence.GetCapacity() == 0) {
            queue_.Compact(0);
            return false;
        }
        silence.SetLength(silence.GetCapacity());
        queue_.Append(silence, PcmBuffer::Borrow::No);
    }

    bool ok = true;
    for (;;) {
        const int64_t need = d.up ? NeedUp() : NeedDown();
        const int64_t queued = queue_.GetAvailable() / frameBytes;
        int64_t frames = need;
        if (queued < need) {
            if (!endOfStream)
                break;
            frames = queued;
        }
        if (frames == 0)
            break;
        PcmBuffer& block = queue_.Take(frames * frameBytes);
        const bool last = endOfStream && queue_.GetAvailable() < frameBytes;
        ok = d.up ? ProcessUp(block, frames, need, last) : ProcessDown(block, frames, need, last);
        if (!ok || last)
            break;
    }
    // The queue must not refer to the caller's memory after this call.
    queue_.Compact(0);
    if (!ok)
        return false;

    totalOutputBytes_ += output.GetLength();
    if (endOfStream) {
        // Exactly floor(output rate x input frames / input rate) frames in
        // all: the flush produced more, and this call gives up the excess.
        const unsigned __int128 expected =
            static_cast<unsigned __int128>(d.outputRate) * totalInputBytes_ / d.inputRate / frameBytes * frameBytes;
        if (totalOutputBytes_ > expected) {
            const auto excess = static_cast<uint64_t>(totalOutputBytes_ - expected);
            const uint32_t cut = static_cast<uint32_t>(std::min<uint64_t>(excess, output.GetLength()));
            output.SetLength(output.GetLength() - cut);
            totalOutputBytes_ -= cut;
        }
    }
    return true;
}

void SampleRateConverter::ReadBlock(PcmBuffer& block, int64_t frames, int64_t need,
                                    std::vector<std::vector<double>>& to, int64_t at)
{
    const uint8_t* data = block.GetData();
    const uint32_t channels = design_.channels;
    if (!data)
        frames = 0;
    pcm::WithLayout(design_.layout, [&](auto l) { ReadFrames<decltype(l)::value>(data, channels, frames, need, to, at); });
}

SampleRateConverter::Step SampleRateConverter::LatencyAndEnd(int64_t produced, bool last)
{
    Step s;
    s.produced = produced;
    if (first_) {
        if (produced < latency_) {
            latency_ -= produced;
            s.skipped = produced;
            s.kept = 0;
        } else {
            s.skipped = latency_;
            s.kept = produced - latency_;
            if (!last)
                first_ = false;
        }
    } else {
        s.kept = produced;
    }
    if (last) {
        // A: the output frames the input (silence included) stands for.
        const double a = static_cast<double>(design_.outputRate) * static_cast<double>(inputFrames_) /
                         static_cast<double>(design_.inputRate);
        if (a + 2.0 <= static_cast<double>(emittedFrames_ + static_cast<uint64_t>(s.kept))) {
            const int64_t limit = static_cast<int64_t>(std::floor(a)) + 2 - static_cast<int64_t>(emittedFrames_);
            s.kept = std::clamp<int64_t>(limit, 0, s.kept);
            s.trimmed = true;
        }
    }
    emittedFrames_ += static_cast<uint64_t>(s.kept);
    return s;
}

bool SampleRateConverter::WriteOutput(const Step& step)
{
    const uint32_t frameBytes = design_.bytesPerSample * design_.channels;
    const int64_t frames = step.produced - step.skipped;
    if (frames <= 0)
        return true;
    const uint64_t end = output.GetLength() + static_cast<uint64_t>(frames) * frameBytes;
    if (end > UINT32_MAX)
        return false;
    if (end > output.GetCapacity() &&
        !output.Resize(static_cast<uint32_t>(end + end / 4), PcmBuffer::Fill::No, PcmBuffer::Keep::Yes))
        return false;
    uint8_t* at = output.GetData() + output.GetLength();
    const uint32_t channels = design_.channels;
    // Samples of an unknown layout are never written: silence rather than
    // whatever the fresh memory held.
    if (design_.layout == SampleLayout::Unsupported)
        std::memset(at, 0, static_cast<size_t>(frames) * frameBytes);
    pcm::WithLayout(design_.layout, [&](auto l) {
        WriteFrames<decltype(l)::value>(at, channels, step.skipped, step.produced, produced_);
    });
    if (step.kept > 0)
        output.SetLength(output.GetLength() + static_cast<uint32_t>(step.kept) * frameBytes);
    return true;
}

bool SampleRateConverter::ProcessUp(PcmBuffer& block, int64_t frames, int64_t need, bool last)
{
    const Design& d = design_;
    const int64_t half = half_, k = d.factor;
    const PolyphaseTables tables = {rows_.data(), d.tapsPerPhase, phaseTable_.data(), advanceTable_.data(),
                                    static_cast<int64_t>(phaseTable_.size())};

    ReadBlock(block, frames, need, history_, held_);
    held_ += need;
    inputFrames_ += static_cast<uint64_t>(frames);

    const int64_t firstFrame = CeilDiv(position_, d.phases);
    int64_t nextIndex = phaseIndex_;
    int64_t nextOffset = 0;
    int64_t produced = 0;
    for (uint32_t c = 0; c < d.channels; ++c) {
        const double* history = history_[c].data();
        double* work = work_[c].data();
        // Polyphase stage: half intermediate samples, each from tapsPerPhase
        // input frames.
        int64_t m = firstFrame;
        int64_t index = phaseIndex_;
        RunPolyphase(tables, history, m, index, work, half, INT64_MAX);
        nextIndex = index;
        // Long filter, decimated by K from the carried offset: the kept
        // samples of the block's whole convolution, the first half of which
        // add to the overlap of the previous block and the rest are the next
        // block's overlap.
        const double* kept = filtered_.data();
        const int64_t count = longFilter_.Decimate(work, offset_, filtered_.data());
        double* tail = tail_[c].data();
        double* out = produced_[c].data();
        int64_t index2 = offset_;
        int64_t o = 0;
        for (; index2 < half; index2 += k, ++o)
            out[o] = kept[o] + tail[o];
        nextOffset = index2 - half;
        for (int64_t t = 0; o + t < count; ++t)
            tail[t] = kept[o + t];
        produced = o;
    }
    phaseIndex_ = nextIndex;
    offset_ = nextOffset;
    position_ += d.step * half;

    const Step step = LatencyAndEnd(produced, last);
    if (!WriteOutput(step))
        return false;
    if (!step.trimmed) {
        const int64_t drop = (position_ - 1) / d.phases;
        for (auto& h : history_)
            std::memmove(h.data(), h.data() + drop, static_cast<size_t>(held_ - drop) * sizeof(double));
        held_ -= drop;
        position_ -= drop * d.phases;
    }
    return true;
}

bool SampleRateConverter::ProcessDown(PcmBuffer& block, int64_t frames, int64_t need, bool last)
{
    const Design& d = design_;
    const int64_t half = half_, k = d.factor, columns = d.tapsPerPhase;
    const PolyphaseTables tables = {rows_.data(), columns, phaseTable_.data(), advanceTable_.data(),
                                    static_cast<int64_t>(phaseTable_.size())};

    ReadBlock(block, frames, need, block_, 0);
    inputFrames_ += static_cast<uint64_t>(frames);

    int64_t nextIndex = phaseIndex_;
    int64_t nextOffset = 0;
    int64_t produced = 0;
    for (uint32_t c = 0; c < d.channels; ++c) {
        // Long filter on the input zero-stuffed by K from the carried
        // offset, overlap-added into the history after its tapsPerPhase + 1
        // earlier samples: the block's part adds to the tail the previous
        // block left there, and its own tail follows.
        double* history = history_[c].data();
        longFilter_.Interpolate(block_[c].data(), need, offset_, history + columns + 1);
        nextOffset = offset_ + k * need - half;
        // Polyphase stage: only the outputs that are kept, up to the last
        // one that starts inside the block.
        int64_t p = CeilDiv(position_, d.phases);
        int64_t phase = phaseIndex_;
        produced = RunPolyphase(tables, history, p, phase, produced_[c].data(), INT64_MAX, half + 1);
        nextIndex = phase;
    }
    phaseIndex_ = nextIndex;
    offset_ = nextOffset;
    position_ += produced * d.step;

    const Step step = LatencyAndEnd(produced, last);
    if (!WriteOutput(step))
        return false;
    if (!step.trimmed) {
        // The outputs ran past the block (p reached half + 1), so the first
        // half samples are done with: the history keeps its last
        // tapsPerPhase + 1 and the block's tail behind them.
        for (uint32_t c = 0; c < d.channels; ++c) {
            double* history = history_[c].data();
            std::memmove(history, history + half, static_cast<size_t>(columns + 1 + half) * sizeof(double));
        }
        position_ -= half * d.phases;
    }
    return true;
}
