/*
 * Measures loudness over windows of about 50 ms and turns the result into a replay gain. create
 * picks the filter row for the sample rate; analyze collects interleaved frames into left and
 * right buffers, and a full window is filtered, reduced to a mean square and counted in a
 * histogram of hundredths of a decibel. gain reads that histogram without changing it, so
 * measuring can go on afterwards. Filter history, window fill and histogram run on across analyze
 * calls, so an object measures one sequence of frames, fed in order.
 */
#include "metadata/replayGainAnalysis.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRateCount = 12;
constexpr int kHistogramSteps = 12000;  // 0 dB up to 119.99 dB in 0.01 dB steps
constexpr int kYuleOrder = 10;
constexpr int kButterOrder = 2;

// The index found here is also the row in the four tables below, so a rate added here needs a row
// at the same position in each.
const std::uint32_t kRates[kRateCount] = {96000, 88200, 64000, 48000, 44100, 32000,
                                          24000, 22050, 16000, 12000, 11025, 8000};

// The equal-loudness filter tables published with ReplayGain 1.0, copied from
// shared/data/equal-loudness-coefficients.tsv of the project's shared folder,
// in the row order of kRates; b and a coefficients in separate tables (a0 = 1).
const float kYuleB[kRateCount][11] = {
    {0.00588138296683f, -0.01613559730421f, 0.02184798954216f, -0.01742490405317f, 0.00464635643780f, 0.01117772513205f, -0.02123865824368f, 0.01959354413350f, -0.01079720643523f, 0.00352183686289f, -0.00063124341421f},  // 96000
    {0.02667482047416f, -0.11377479336097f, 0.23063167910965f, -0.30726477945593f, 0.33188520686529f, -0.33862680249063f, 0.31807161531340f, -0.23730796929880f, 0.12273894790371f, -0.03840017967282f, 0.00549673387936f},  // 88200
    {0.02613056568174f, -0.08128786488109f, 0.14937282347325f, -0.21695711675126f, 0.25010286673402f, -0.23162283619278f, 0.17424041833052f, -0.10299599216680f, 0.04258696481981f, -0.00977952936493f, 0.00105325558889f},  // 64000
    {0.03857599435200f, -0.02160367184185f, -0.00123395316851f, -0.00009291677959f, -0.01655260341619f, 0.02161526843274f, -0.02074045215285f, 0.00594298065125f, 0.00306428023191f, 0.00012025322027f, 0.00288463683916f},  // 48000
    {0.05418656406430f, -0.02911007808948f, -0.00848709379851f, -0.00851165645469f, -0.00834990904936f, 0.02245293253339f, -0.02596338512915f, 0.01624864962975f, -0.00240879051584f, 0.00674613682247f, -0.00187763777362f},  // 44100
    {0.15457299681924f, -0.09331049056315f, -0.06247880153653f, 0.02163541888798f, -0.05588393329856f, 0.04781476674921f, 0.00222312597743f, 0.03174092540049f, -0.01390589421898f, 0.00651420667831f, -0.00881362733839f},  // 32000
    {0.30296907319327f, -0.22613988682123f, -0.08587323730772f, 0.03282930172664f, -0.00915702933434f, -0.02364141202522f, -0.00584456039913f, 0.06276101321749f, -0.00000828086748f, 0.00205861885564f, -0.02950134983287f},  // 24000
    {0.33642304856132f, -0.25572241425570f, -0.11828570177555f, 0.11921148675203f, -0.07834489609479f, -0.00469977914380f, -0.00589500224440f, 0.05724228140351f, 0.00832043980773f, -0.01635381384540f, -0.01760176568150f},  // 22050
    {0.44915256608450f, -0.14351757464547f, -0.22784394429749f, -0.01419140100551f, 0.04078262797139f, -0.12398163381748f, 0.04097565135648f, 0.10478503600251f, -0.01863887810927f, -0.03193428438915f, 0.00541907748707f},  // 16000
    {0.56619470757641f, -0.75464456939302f, 0.16242137742230f, 0.16744243493672f, -0.18901604199609f, 0.30931782841830f, -0.27562961986224f, 0.00647310677246f, 0.08647503780351f, -0.03788984554840f, -0.00588215443421f},  // 12000
    {0.58100494960553f, -0.53174909058578f, -0.14289799034253f, 0.17520704835522f, 0.02377945217615f, 0.15558449135573f, -0.25344790059353f, 0.01628462406333f, 0.06920467763959f, -0.03721611395801f, -0.00749618797172f},  // 11025
    {0.53648789255105f, -0.42163034350696f, -0.00275953611929f, 0.04267842219415f, -0.10214864179676f, 0.14590772289388f, -0.02459864859345f, -0.11202315195388f, -0.04060034127000f, 0.04788665548180f, -0.02217936801134f},  // 8000
};

// Ten values per row, starting at a1. They keep their sign as denominator coefficients; step does
// the negating.
const float kYuleA[kRateCount][10] = {
    {-5.97808823642008f, 16.21362507964068f, -25.72923730652599f, 25.40470663139513f, -14.66166287771134f, 2.81597484359752f, 2.51447125969733f, -2.23575306985286f, 0.75788151036791f, -0.10078025199029f},  // 96000
    {-6.31836451657302f, 18.31351310801799f, -31.88210014815921f, 36.53792146976740f, -28.23393036467559f, 14.24725258227189f, -4.04670980012854f, 0.18865757280515f, 0.25420333563908f, -0.06012333531065f},  // 88200
    {-5.73625477092119f, 16.15249794355035f, -29.68654912464508f, 39.55706155674083f, -39.82524556246253f, 30.50605345013009f, -17.43051772821245f, 7.05154573908017f, -1.80783839720514f, 0.22127840210813f},  // 64000
    {-3.84664617118067f, 7.81501653005538f, -11.34170355132042f, 13.05504219327545f, -12.28759895145294f, 9.48293806319790f, -5.87257861775999f, 2.75465861874613f, -0.86984376593551f, 0.13919314567432f},  // 48000
    {-3.47845948550071f, 6.36317777566148f, -8.54751527471874f, 9.47693607801280f, -8.81498681370155f, 6.85401540936998f, -4.39470996079559f, 2.19611684890774f, -0.75104302451432f, 0.13149317958808f},  // 44100
    {-2.37898834973084f, 2.84868151156327f, -2.64577170229825f, 2.23697657451713f, -1.67148153367602f, 1.00595954808547f, -0.45953458054983f, 0.16378164858596f, -0.05032077717131f, 0.02347897407020f},  // 32000
    {-1.61273165137247f, 1.07977492259970f, -0.25656257754070f, -0.16276719120440f, -0.22638893773906f, 0.39120800788284f, -0.22138138954925f, 0.04500235387352f, 0.02005851806501f, 0.00302439095741f},  // 24000
    {-1.49858979367799f, 0.87350271418188f, 0.12205022308084f, -0.80774944671438f, 0.47854794562326f, -0.12453458140019f, -0.04067510197014f, 0.08333755284107f, -0.04237348025746f, 0.02977207319925f},  // 22050
    {-0.62820619233671f, 0.29661783706366f, -0.37256372942400f, 0.00213767857124f, -0.42029820170918f, 0.22199650564824f, 0.00613424350682f, 0.06747620744683f, 0.05784820375801f, 0.03222754072173f},  // 16000
    {-1.04800335126349f, 0.29156311971249f, -0.26806001042947f, 0.00819999645858f, 0.45054734505008f, -0.33032403314006f, 0.06739368333110f, -0.04784254229033f, 0.01639907836189f, 0.01807364323573f},  // 12000
    {-0.51035327095184f, -0.31863563325245f, -0.20256413484477f, 0.14728154134330f, 0.38952639978999f, -0.23313271880868f, -0.05246019024463f, -0.02505961724053f, 0.02442357316099f, 0.01818801111503f},  // 11025
    {-0.25049871956020f, -0.43193942311114f, -0.03424681017675f, -0.04678328784242f, 0.26408300200955f, 0.15113130533216f, -0.17556493366449f, -0.18823009262115f, 0.05477720428674f, 0.04704409688120f},  // 8000
};

// Within rounding, b1 is -2 × b0 and b2 equals b0, so a row sums to zero and a constant offset in
// the samples is filtered out. At 44100, 2 × 0.98500175787242 = 1.97000351574484.
const float kButterB[kRateCount][3] = {
    {0.99308203517541f, -1.98616407035082f, 0.99308203517541f},  // 96000
    {0.99247255046129f, -1.98494510092259f, 0.99247255046129f},  // 88200
    {0.98964101933472f, -1.97928203866944f, 0.98964101933472f},  // 64000
    {0.98621192462708f, -1.97242384925416f, 0.98621192462708f},  // 48000
    {0.98500175787242f, -1.97000351574484f, 0.98500175787242f},  // 44100
    {0.97938932735214f, -1.95877865470428f, 0.97938932735214f},  // 32000
    {0.97531843204928f, -1.95063686409857f, 0.97531843204928f},  // 24000
    {0.97316523498161f, -1.94633046996323f, 0.97316523498161f},  // 22050
    {0.96454515552826f, -1.92909031105652f, 0.96454515552826f},  // 16000
    {0.96009142950541f, -1.92018285901082f, 0.96009142950541f},  // 12000
    {0.95856916599601f, -1.91713833199203f, 0.95856916599601f},  // 11025
    {0.94597685600279f, -1.89195371200558f, 0.94597685600279f},  // 8000
};

const float kButterA[kRateCount][2] = {
    {-1.98611621154089f, 0.98621192916075f},  // 96000
    {-1.98488843762335f, 0.98500176422183f},  // 88200
    {-1.97917472731009f, 0.97938935002880f},  // 64000
    {-1.97223372919527f, 0.97261396931306f},  // 48000
    {-1.96977855582618f, 0.97022847566350f},  // 44100
    {-1.95835380975398f, 0.95920349965459f},  // 32000
    {-1.95002759149878f, 0.95124613669835f},  // 24000
    {-1.94561023566527f, 0.94705070426118f},  // 22050
    {-1.92783286977036f, 0.93034775234268f},  // 16000
    {-1.91858953033784f, 0.92177618768381f},  // 12000
    {-1.91542108074780f, 0.91885558323625f},  // 11025
    {-1.88903307939452f, 0.89487434461664f},  // 8000
};

// One IIR filter's history, newest first; sums in double, outputs kept as floats.
template <int Order>
struct iirFilter {
    // Both pointers refer to the static tables and are null until create sets them, so step must
    // not run before that.
    const float* b = nullptr;  // Order + 1 coefficients
    const float* a = nullptr;  // a1 .. aOrder
    // Zeroed, so the first samples are filtered as if silence came before them.
    float x[Order] = {};
    float y[Order] = {};

    float step(float in) noexcept {
        // The small constant keeps the feedback from decaying into denormal numbers during
        // silence, which are slow on many processors.
        double sum = static_cast<double>(b[0]) * in + 1e-10;
        for (int k = 0; k < Order; ++k)
            sum += -static_cast<double>(a[k]) * y[k] + static_cast<double>(b[k + 1]) * x[k];
        // The rounded value is what enters y and feeds back; keeping a double there would shift
        // the results slightly.
        const float out = static_cast<float>(sum);
        // Starts at the oldest entry, so a value is copied on before it is overwritten.
        for (int k = Order - 1; k > 0; --k) {
            x[k] = x[k - 1];
            y[k] = y[k - 1];
        }
        x[0] = in;
        y[0] = out;
        return out;
    }
};

} // namespace

struct replayGainAnalysis::impl {
    int windowLength = 0;
    // Frames waiting in left and right; below windowLength whenever analyze starts or returns.
    int fill = 0;
    std::vector<float> left;
    std::vector<float> right;
    iirFilter<kButterOrder> leftHighPass, rightHighPass;
    iirFilter<kYuleOrder> leftLoudness, rightLoudness;
    std::vector<std::uint32_t> histogram = std::vector<std::uint32_t>(kHistogramSteps, 0);

    // Expects full buffers. The filters keep their history from window to window, so the borders
    // cause no jump in the filtered signal.
    void closeWindow() noexcept {
        double sum = 0.0;
        for (int i = 0; i < windowLength; ++i) {
            // The high-pass works on the output of the loudness filter. Results replace the raw
            // samples, which are not needed again.
            left[i] = leftHighPass.step(leftLoudness.step(left[i]));
            right[i] = rightHighPass.step(rightLoudness.step(right[i]));
            sum += static_cast<double>(left[i]) * left[i] + static_cast<double>(right[i]) * right[i];
        }
        // The factor 0.5 averages the two channels. The tiny term keeps log10 finite even for a
        // zero sum: log10(1e-37) is -37, which clamps to step 0.
        const double mean = sum / windowLength * 0.5 + 1e-37;
        // Decibels are 10 × log10, and 100 steps make one decibel, hence 1000. A mean square of
        // 1000000 gives step 6000, or 60.00 dB. One of 1 or less gives step 0, so samples need a
        // range like that of 16-bit integers rather than ±1.0.
        double level = std::trunc(1000.0 * std::log10(mean));
        if (level < 0) level = 0;
        // Levels from 119.99 dB up share the last step, which keeps the index inside the
        // histogram.
        if (level > kHistogramSteps - 1) level = kHistogramSteps - 1;
        ++histogram[static_cast<std::size_t>(level)];
        fill = 0;
    }
};

replayGainAnalysis::replayGainAnalysis(std::unique_ptr<impl> state) noexcept : m_impl(std::move(state)) {}
// Defined here, where impl is complete, because unique_ptr needs the full type to delete it.
replayGainAnalysis::~replayGainAnalysis() = default;

// Rates must match an entry of kRates exactly; for others the result is null, which the caller has
// to check.
std::unique_ptr<replayGainAnalysis> replayGainAnalysis::create(std::uint32_t sampleRate) {
    for (int row = 0; row < kRateCount; ++row) {
        if (kRates[row] != sampleRate) continue;
        std::unique_ptr<impl> s(new impl);
        // A twentieth of a second, rounded to whole frames: 44110 / 20 = 2205 at 44100, 22060 / 20
        // = 1103 at 22050 and 11035 / 20 = 551 at 11025.
        s->windowLength = static_cast<int>((sampleRate + 10) / 20);
        s->left.assign(static_cast<std::size_t>(s->windowLength), 0.0f);
        s->right.assign(static_cast<std::size_t>(s->windowLength), 0.0f);
        // Left and right share the coefficients but keep separate histories.
        s->leftLoudness.b = s->rightLoudness.b = kYuleB[row];
        s->leftLoudness.a = s->rightLoudness.a = kYuleA[row];
        s->leftHighPass.b = s->rightHighPass.b = kButterB[row];
        s->leftHighPass.a = s->rightHighPass.a = kButterA[row];
        return std::unique_ptr<replayGainAnalysis>(new replayGainAnalysis(std::move(s)));
    }
    return nullptr;
}

void replayGainAnalysis::analyze(const float* samples, std::uint32_t channels, std::size_t frames) noexcept {
    impl& s = *m_impl;
    // Zero channels is read as mono. With more than two, the stride steps over the extra ones and
    // just the first two are measured.
    const std::size_t stride = channels == 0 ? 1 : channels;
    const bool stereo = channels >= 2;
    while (frames > 0) {
        // At least 1, since fill is below windowLength here, so the loop moves on. With 2000 of
        // 2205 frames filled, 1000 new ones split into 205 that close the window and 795 for the
        // next.
        std::size_t take = static_cast<std::size_t>(s.windowLength - s.fill);
        if (take > frames) take = frames;
        for (std::size_t i = 0; i < take; ++i) {
            const float* frame = samples + i * stride;
            s.left[static_cast<std::size_t>(s.fill) + i] = frame[0];
            // Mono goes to both sides, so the halved sum in closeWindow equals the mean square of
            // the single channel.
            s.right[static_cast<std::size_t>(s.fill) + i] = stereo ? frame[1] : frame[0];
        }
        s.fill += static_cast<int>(take);
        samples += take * stride;
        frames -= take;
        // Frames after the last full window stay in the buffers and have no effect on gain.
        if (s.fill == s.windowLength) s.closeWindow();
    }
}

float replayGainAnalysis::gain() const noexcept {
    const impl& s = *m_impl;
    std::uint64_t total = 0;
    for (std::uint32_t c : s.histogram) total += c;
    // Less than one full window gives 0, which a caller can't tell from a measured gain of 0.
    if (total == 0) return 0.0f;
    // Looks for the level that the loudest 5 percent of windows reach, going down from the top
    // step. With 50 windows, upper is ceil(2.5) = 3; 2 windows at step 7500 leave 1 to find, and 4
    // at step 7000 end the walk there.
    std::uint64_t upper = static_cast<std::uint64_t>(std::ceil(static_cast<double>(total) * 0.05));
    int step = kHistogramSteps - 1;
    // Just counts smaller than upper are subtracted, so the unsigned value stays at 1 or more and
    // can't wrap.
    for (; step > 0 && s.histogram[static_cast<std::size_t>(step)] < upper; --step)
        upper -= s.histogram[static_cast<std::size_t>(step)];
    // Levels above 64.82 dB give a negative gain: step 7000 yields 64.82 - 70.00 = -5.18. Step 0
    // yields 64.82, the largest possible result.
    return static_cast<float>(static_cast<double>(64.82f) - static_cast<double>(step) / 100.0);
}

int replayGainAnalysis::windowLength() const noexcept { return m_impl->windowLength; }

std::string replayGainText(float gain) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(gain));
    return std::string(text) + " db";
}
