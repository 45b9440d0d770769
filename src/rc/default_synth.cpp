#include "input_injector.h"
#include "x11/x11_synth.h"

namespace brivana::rc {

std::unique_ptr<InputSynth> makeDefaultSynth() {
    return makeX11Synth();
}

}  // namespace brivana::rc
