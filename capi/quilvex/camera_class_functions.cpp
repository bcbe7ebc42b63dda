// The camera functions of the C interface that one camera class has: IIDC
// video modes and Format 7 (Camera), GVCP access and the GigE settings
// (GigECamera). A context of the other class is refused with 7.
#include "capi/quilvex/context.h"
#include "quilvex2-c/context.h"

using namespace Quilvex2;
using namespace Quilvex2::CInterface;

extern "C" {

// --- IIDC ---

qv2Error qv2GetVideoModeAndFrameRateInfo(qv2Context context, uint32_t videoMode, uint32_t frameRate,
                                         BOOL* supported)
{
    // The class method answers with a bool and the caller holds a BOOL, so the pointer cannot be
    // passed through; ReadValue is given false to start from. The casts check no range: a number
    // without an enumerator reaches the camera class as it is.
    return ReadValue<Camera>(context, false, supported, [&](Camera& camera, bool* answer) {
        return camera.GetVideoModeAndFrameRateInfo(static_cast<VideoMode>(videoMode),
                                                   static_cast<FrameRate>(frameRate), answer);
    });
}

qv2Error qv2GetVideoModeAndFrameRate(qv2Context context, uint32_t* videoMode, uint32_t* frameRate)
{
    // The lambda writes through both pointers without testing them, which is why they are listed
    // again after it for OnCamera. Wrappers that only pass a pointer on to the class method do not
    // list it.
    return OnCamera<Camera>(
        context,
        [&](Camera& camera) {
            // The class method fills enums and the caller has plain words, so locals stand
            // between. Both words are written whatever the result, and these starting values make
            // sure that something defined is copied when the camera fills in nothing. Only the
            // returned code tells a real answer from a starting value.
            VideoMode mode = VideoMode::Yuv444_160x120;
            FrameRate rate = FrameRate::Fps1_875;
            const Error result = camera.GetVideoModeAndFrameRate(&mode, &rate);
            *videoMode = static_cast<uint32_t>(mode);
            *frameRate = static_cast<uint32_t>(rate);
            return result;
        },
        videoMode, frameRate);
}

qv2Error qv2SetVideoModeAndFrameRate(qv2Context context, uint32_t videoMode, uint32_t frameRate)
{
    return OnCamera<Camera>(context, [&](Camera& camera) {
        return camera.SetVideoModeAndFrameRate(static_cast<VideoMode>(videoMode),
                                               static_cast<FrameRate>(frameRate));
    });
}

qv2Error qv2GetFormat7Info(qv2Context context, _qv2Format7Info* info, BOOL* supported)
{
    // ExchangeRecord is handed only `info`, so `supported`, which the lambda writes through, has
    // to be tested here. A null one is refused before the context is looked at.
    return supported == nullptr
               ? kInvalidArgument
               : ExchangeRecord<Camera>(
                     context, Format7Info{}, info, [&](Camera& camera, Format7Info* converted) {
                         // Starts as false, so a query that fails without an answer reports 0. The
                         // caller's flag is written on failure as well.
                         bool answer = false;
                         const Error result = camera.GetFormat7Info(converted, &answer);
                         *supported = answer ? 1 : 0;
                         return result;
                     });
}

qv2Error qv2ValidateFormat7Settings(qv2Context context, const _qv2Format7ImageSettings* settings,
                                    BOOL* valid, _qv2Format7PacketInfo* packetInfo)
{
    // Two records and a flag take part, more than the one record that the record helpers handle,
    // so the conversion is done by hand. All three pointers are used in the lambda and therefore
    // listed after it.
    return OnCamera<Camera>(
        context,
        [&](Camera& camera) {
            Format7ImageSettings convertedSettings{};
            Format7PacketInfo convertedPacket{};
            Translate().ToCpp(settings, &convertedSettings);
            // The packet record goes both ways: what the caller had in it is the starting value
            // for the class method, and the converted result is copied back over it.
            Translate().ToCpp(packetInfo, &convertedPacket);
            bool answer = false;
            const Error result =
                camera.ValidateFormat7Settings(&convertedSettings, &answer, &convertedPacket);
            *valid = answer ? 1 : 0;
            // Copied back before the result is returned and without looking at it, so a failed
            // validation also overwrites the caller's packet record and flag.
            Translate().ToC(&convertedPacket, packetInfo);
            return result;
        },
        settings, valid, packetInfo);
}

qv2Error qv2GetFormat7Configuration(qv2Context context, _qv2Format7ImageSettings* settings,
                                    uint32_t* packetSize, float* percentage)
{
    // Only the settings need converting. The packet size and the percentage have the same types on
    // both sides, so the class method writes them directly into the caller's variables and a null
    // one is left for it to judge.
    return ReadRecord<Camera>(
        context, Format7ImageSettings{}, settings, [&](Camera& camera, Format7ImageSettings* read) {
            return camera.GetFormat7Configuration(read, packetSize, percentage);
        });
}

qv2Error qv2SetFormat7ConfigurationPacket(qv2Context context,
                                          const _qv2Format7ImageSettings* settings,
                                          uint32_t packetSize)
{
    return WriteRecord<Camera>(context, Format7ImageSettings{}, settings,
                               [&](Camera& camera, Format7ImageSettings* converted) {
                                   // The same method name is called with a float in
                                   // qv2SetFormat7Configuration. The type of the second argument
                                   // is all that tells a packet size from a percentage, so
                                   // `packetSize` has to stay an integer and `percentage` a float.
                                   return camera.SetFormat7Configuration(converted, packetSize);
                               });
}

qv2Error qv2SetFormat7Configuration(qv2Context context, const _qv2Format7ImageSettings* settings,
                                    float percentage)
{
    return WriteRecord<Camera>(context, Format7ImageSettings{}, settings,
                               [&](Camera& camera, Format7ImageSettings* converted) {
                                   return camera.SetFormat7Configuration(converted, percentage);
                               });
}

// --- GigE Vision ---

qv2Error qv2WriteGVCPRegister(qv2Context context, uint32_t address, uint32_t value)
{
    return OnCamera<GigECamera>(context, [&](GigECamera& camera) {
        // The last argument is the broadcast switch, and it is the only difference from
        // qv2WriteGVCPRegisterBroadcast, which passes true.
        return camera.WriteGVCPRegister(address, value, false);
    });
}

qv2Error qv2WriteGVCPRegisterBroadcast(qv2Context context, uint32_t address, uint32_t value)
{
    return OnCamera<GigECamera>(context, [&](GigECamera& camera) {
        return camera.WriteGVCPRegister(address, value, true);
    });
}

qv2Error qv2ReadGVCPRegister(qv2Context context, uint32_t address, uint32_t* value)
{
    return OnCamera<GigECamera>(
        context, [&](GigECamera& camera) { return camera.ReadGVCPRegister(address, value); });
}

qv2Error qv2WriteGVCPRegisterBlock(qv2Context context, uint32_t address, const uint32_t* values,
                                   uint32_t count)
{
    // Pointer and count go on unchanged, here and in the three block and memory functions that
    // follow. The length of the buffer is known only from `count`, so the caller must give the two
    // as a matching pair.
    return OnCamera<GigECamera>(context, [&](GigECamera& camera) {
        return camera.WriteGVCPRegisterBlock(address, values, count);
    });
}

qv2Error qv2ReadGVCPRegisterBlock(qv2Context context, uint32_t address, uint32_t* values,
                                  uint32_t count)
{
    return OnCamera<GigECamera>(context, [&](GigECamera& camera) {
        return camera.ReadGVCPRegisterBlock(address, values, count);
    });
}

qv2Error qv2WriteGVCPMemory(qv2Context context, uint32_t address, const unsigned char* data,
                            uint32_t count)
{
    return OnCamera<GigECamera>(
        context, [&](GigECamera& camera) { return camera.WriteGVCPMemory(address, data, count); });
}

qv2Error qv2ReadGVCPMemory(qv2Context context, uint32_t address, unsigned char* data,
                           uint32_t count)
{
    return OnCamera<GigECamera>(
        context, [&](GigECamera& camera) { return camera.ReadGVCPMemory(address, data, count); });
}

qv2Error qv2GetGigEProperty(qv2Context context, _qv2GigEProperty* property)
{
    // No other parameter says which property is wanted, so the record itself has to bring that in
    // and carry the answer out. This is why it is exchanged, while the image settings below, which
    // need no selection, are only read.
    return ExchangeRecord<GigECamera>(
        context, GigEProperty{}, property,
        [](GigECamera& c, GigEProperty* r) { return c.GetGigEProperty(r); });
}

qv2Error qv2SetGigEProperty(qv2Context context, const _qv2GigEProperty* property)
{
    return WriteRecord<GigECamera>(
        context, GigEProperty{}, property,
        [](GigECamera& c, GigEProperty* r) { return c.SetGigEProperty(r); });
}

qv2Error qv2DiscoverGigEPacketSize(qv2Context context, uint32_t* packetSize)
{
    return OnCamera<GigECamera>(
        context, [&](GigECamera& camera) { return camera.DiscoverGigEPacketSize(packetSize); });
}

qv2Error qv2QueryGigEImagingMode(qv2Context context, uint32_t mode, BOOL* supported)
{
    return ReadValue<GigECamera>(context, false, supported, [&](GigECamera& camera, bool* answer) {
        return camera.QueryGigEImagingMode(static_cast<Mode>(mode), answer);
    });
}

qv2Error qv2GetGigEImagingMode(qv2Context context, uint32_t* mode)
{
    // Mode::Mode0 is the value ReadValue starts from, not a claim about the camera. It is of the
    // class's enum type, as the lambda's parameter is; the caller's variable is a plain word.
    return ReadValue<GigECamera>(context, Mode::Mode0, mode, [](GigECamera& camera, Mode* read) {
        return camera.GetGigEImagingMode(read);
    });
}

qv2Error qv2SetGigEImagingMode(qv2Context context, uint32_t mode)
{
    return OnCamera<GigECamera>(context, [&](GigECamera& camera) {
        return camera.SetGigEImagingMode(static_cast<Mode>(mode));
    });
}

qv2Error qv2GetGigEImageSettingsInfo(qv2Context context, _qv2GigEImageSettingsInfo* info)
{
    // The image settings information and the two settings functions after it follow one pattern:
    // an empty class record as the start, the caller's C record, and a lambda that sees only the
    // class record. The lambdas capture nothing because the record is all they need.
    return ReadRecord<GigECamera>(
        context, GigEImageSettingsInfo{}, info,
        [](GigECamera& c, GigEImageSettingsInfo* r) { return c.GetGigEImageSettingsInfo(r); });
}

qv2Error qv2GetGigEImageSettings(qv2Context context, _qv2GigEImageSettings* settings)
{
    return ReadRecord<GigECamera>(
        context, GigEImageSettings{}, settings,
        [](GigECamera& c, GigEImageSettings* r) { return c.GetGigEImageSettings(r); });
}

qv2Error qv2SetGigEImageSettings(qv2Context context, const _qv2GigEImageSettings* settings)
{
    // The caller's record is const and of the C type, so the class method works on a converted
    // record instead.
    return WriteRecord<GigECamera>(
        context, GigEImageSettings{}, settings,
        [](GigECamera& c, GigEImageSettings* r) { return c.SetGigEImageSettings(r); });
}

qv2Error qv2GetGigEImageBinningSettings(qv2Context context, uint32_t* horizontal,
                                        uint32_t* vertical)
{
    // Both pointers go to the class method as they came, since the words need no conversion.
    // Nothing here reads or writes through them.
    return OnCamera<GigECamera>(context, [&](GigECamera& camera) {
        return camera.GetGigEImageBinningSettings(horizontal, vertical);
    });
}

qv2Error qv2SetGigEImageBinningSettings(qv2Context context, uint32_t horizontal, uint32_t vertical)
{
    return OnCamera<GigECamera>(context, [&](GigECamera& camera) {
        return camera.SetGigEImageBinningSettings(horizontal, vertical);
    });
}

qv2Error qv2GetNumStreamChannels(qv2Context context, uint32_t* count)
{
    return OnCamera<GigECamera>(
        context, [&](GigECamera& camera) { return camera.GetNumStreamChannels(count); });
}

qv2Error qv2GetGigEStreamChannelInfo(qv2Context context, uint32_t channel,
                                     _qv2GigEStreamChannel* info)
{
    // The channel number is not part of the converted record handed over; it travels beside it,
    // which is why this lambda captures and those of the settings functions do not.
    return ReadRecord<GigECamera>(context, GigEStreamChannel{}, info,
                                  [&](GigECamera& c, GigEStreamChannel* r) {
                                      return c.GetGigEStreamChannelInfo(channel, r);
                                  });
}

qv2Error qv2SetGigEStreamChannelInfo(qv2Context context, uint32_t channel,
                                     const _qv2GigEStreamChannel* info)
{
    return WriteRecord<GigECamera>(context, GigEStreamChannel{}, info,
                                   [&](GigECamera& c, GigEStreamChannel* r) {
                                       return c.SetGigEStreamChannelInfo(channel, r);
                                   });
}

qv2Error qv2GetGigEConfig(qv2Context context, _qv2GigEConfig* config)
{
    // Unlike the other records here, this one does not start empty but as {false, 3, 20000}.
    // qv2SetGigEConfig starts from the same three values, so a change to one belongs in the other
    // too.
    return ReadRecord<GigECamera>(context, GigEConfig{false, 3, 20000}, config,
                                  [](GigECamera& c, GigEConfig* r) { return c.GetGigEConfig(r); });
}

qv2Error qv2SetGigEConfig(qv2Context context, const _qv2GigEConfig* config)
{
    // The caller's record is laid over the same starting values that qv2GetGigEConfig uses, so
    // reading a configuration and writing it back begin from one base.
    return WriteRecord<GigECamera>(context, GigEConfig{false, 3, 20000}, config,
                                   [](GigECamera& c, GigEConfig* r) { return c.SetGigEConfig(r); });
}

}  // extern "C"
