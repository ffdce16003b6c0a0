# Mends of JUCE 7.0.5 (its VST3 wrapper, and the X11 embedding the editor's browser window sits in),
# compiled from patched copies in the build tree. Each looks for the exact text it replaces: JUCE 7.0.5 without it stops configuring (a changed file would
# otherwise bring the fault back unnoticed); another JUCE without it is used as it is.

# The version of the JUCE modules compiled, from their own header (the package's JUCE_VERSION when
# the header does not give it).
function(_sv_juce_modules_version out)
  get_target_property(module_path juce::juce_core INTERFACE_JUCE_MODULE_PATH)
  set(version_header "${module_path}/juce_core/system/juce_StandardHeader.h")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${version_header}")
  file(STRINGS "${version_header}" version_lines
       REGEX "^#define[ \t]+JUCE_(MAJOR_VERSION|MINOR_VERSION|BUILDNUMBER)[ \t]+[0-9]+")
  set(parts "")
  foreach(part MAJOR_VERSION MINOR_VERSION BUILDNUMBER)
    foreach(line IN LISTS version_lines)
      if(line MATCHES "JUCE_${part}[ \t]+([0-9]+)")
        list(APPEND parts "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
  list(LENGTH parts part_count)
  if(part_count EQUAL 3)
    list(JOIN parts "." version)
  else()
    set(version "${JUCE_VERSION}")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# Reads `file` into `text_var` and checks that it holds the text of each variable named in
# `expected_names` (names, since the texts hold semicolons). When one is missing: a fatal error on JUCE 7.0.5 (`advice` says what to check), otherwise
# a status line, and the calling function returns (a macro, so that its return() is the caller's).
macro(_sv_read_juce_file_expecting file text_var expected_names what advice)
  _sv_juce_modules_version(juce_version)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(READ "${file}" ${text_var})
  foreach(expected_name IN ITEMS ${expected_names})
    string(FIND "${${text_var}}" "${${expected_name}}" at)
    if(at EQUAL -1)
      if(juce_version VERSION_EQUAL 7.0.5)
        message(FATAL_ERROR "JUCE 7.0.5's ${file} lacks ${what} that cmake/JuceMends.cmake replaces: ${advice}")
      endif()
      message(STATUS "JUCE ${juce_version}: ${file} lacks ${what}; used unpatched")
      return()
    endif()
  endforeach()
endmacro()

# The wrapper copies the channel mapping of each input bus (which holds a std::vector) on every
# block, so every block allocates on the audio thread. The plug-in compiles the wrapper against a
# copy of that header which reads the mapping by reference.
function(sv_use_vst3_common_without_copy target)
  get_target_property(module_path juce::juce_core INTERFACE_JUCE_MODULE_PATH)
  set(original "${module_path}/juce_audio_processors/format_types/juce_VST3Common.h")
  set(copying "const auto mapping = map[busIndex];")
  _sv_read_juce_file_expecting("${original}" text copying "the line \"${copying}\""
    "check whether its VST3 wrapper still copies the channel mapping on every block (an allocation on the audio thread) and update the fix.")
  string(REPLACE "${copying}" "const auto& mapping = map[busIndex];" text "${text}")
  set(dir "${CMAKE_BINARY_DIR}/juce_without_copy")
  file(MAKE_DIRECTORY "${dir}/juce_audio_processors/format_types")
  file(WRITE "${dir}/juce_VST3Common.h.new" "${text}")
  file(COPY_FILE "${dir}/juce_VST3Common.h.new" "${dir}/juce_audio_processors/format_types/juce_VST3Common.h" ONLY_IF_DIFFERENT)
  target_include_directories(${target} BEFORE PRIVATE "${dir}")
  message(STATUS "JUCE ${juce_version}: ${target} compiles against a juce_VST3Common.h that reads the "
                 "channel mapping by reference (${dir})")
endfunction()

# Five mends of the wrapper itself, compiled from a copy of the client module:
# - The edit controller's "inSetState" flag is a plain bool: the host's thread sets and clears it
#   around every restore, while any thread that reports a parameter change reads it. The plug-in
#   reports its patch's own changes from a thread of its own, so the flag becomes an atomic.
# - The audio thread sets each parameter the host changes in a block with setValueNotifyingHost,
#   which locks the parameter's listener lock; while the transport is stopped, the edit controller
#   sets the same parameter on the message thread under the same lock, and a block that meets it
#   waits. The only listener, the edit controller, ignores changes made there, so the audio thread
#   now sets the value alone.
# - A host that sets the track's name or colour on a thread other than the plug-in's message thread
#   has the change queued for the message thread in a call that holds the processor by raw pointer;
#   a host that then releases the plug-in (its edit controller last, say) before the call runs has it
#   run on a freed processor. The call now reaches the processor through a small shared target that
#   the edit controller clears, under the target's lock, before it lets go of the processor.
# - process() hands the host's block to processAudio, which copies the host's channels into scratch
#   buffers of the size the host promised in setupProcessing (maxSamplesPerBlock). A host that
#   then sends a larger block overruns them. Such a block is now processed in consecutive slices
#   of at most the prepared size, as if the host had sent the slices itself: audio, MIDI, the play
#   head, and the parameter points (each slice starts with the last point of each parameter that
#   falls in it, where the wrapper applies a whole block's last point at its start; after each
#   slice, what the plug-in has flagged since the last report is reported at that slice's start:
#   its own changes are flagged by its 20 ms reporting thread, so they reach the host at the offset
#   of whichever slice's report runs next, not of the slice that made them). Smaller blocks take
#   the path they always took.
# - On Linux each open editor registers the run loop its host frame gives it, and the plug-in's
#   descriptors are served by one of the run loops registered. A host that hands every view the
#   same run loop (Ardour does, and so does JUCE's hosting) registers it once per open editor, and
#   closing any one editor erased all of them: the plug-in's descriptors left the host's loop, so
#   nothing the plug-in queues for its message loop ran for the editors still open (their timers,
#   their queued calls, their X events) until every editor was closed. Each editor now keeps the
#   run loop it registered and unregisters that one entry, when it is removed or, should the host
#   never call removed(), when it is destroyed; a second attached() replaces the first entry, a
#   removed() without attached() removes nothing, and the reference queryInterface gave to the run
#   loop is released with it.
function(sv_use_mended_vst3_wrapper target)
  get_target_property(module_path juce::juce_core INTERFACE_JUCE_MODULE_PATH)
  set(client "${module_path}/juce_audio_plugin_client")
  set(declaration "    bool inSetState = false;\n")
  set(setter "        bool unusedState = false;\n        auto& flagToSet = juceVST3EditController != nullptr ? juceVST3EditController->inSetState : unusedState;\n        const ScopedValueSetter<bool> scope (flagToSet, true);\n")
  set(notifying "                    if (auto* param = comPluginInstance->getParamForVSTParamID (vstParamID))\n                        setValueAndNotifyIfChanged (*param, (float) change->value);\n")
  _sv_read_juce_file_expecting("${client}/VST3/juce_VST3_Wrapper.cpp" text "declaration;setter;notifying"
    "the declaration and the setter of inSetState, or the audio thread's parameter update,"
    "check whether the flag is still a plain bool and whether the audio thread still notifies parameter listeners, and update the fix.")
  set(dispatch [=[
            if      (processSetup.symbolicSampleSize == Vst::kSample32) processAudio<float>  (data);
            else if (processSetup.symbolicSampleSize == Vst::kSample64) processAudio<double> (data);
]=])
  set(prepared [=[
        bufferMapper.updateFromProcessor (p);
        bufferMapper.prepare (bufferSize);
    }
]=])
  set(members [=[
    MidiBuffer midiBuffer;
    ClientBufferMapper bufferMapper;
]=])
  set(taking_points [=[
        midiBuffer.clear();

        if (data.inputParameterChanges != nullptr)
            processParameterChanges (*data.inputParameterChanges);
]=])
  set(processed [=[
            else jassertfalse;
        }
]=])
  set(reporting [=[
        if (auto* changes = data.outputParameterChanges)
        {
            comPluginInstance->forAllChangedParameters ([&] (Vst::ParamID paramID, float value)
                                                        {
                                                            Steinberg::int32 queueIndex = 0;

                                                            if (auto* queue = changes->addParameterData (paramID, queueIndex))
                                                            {
                                                                Steinberg::int32 pointIndex = 0;
                                                                queue->addPoint (0, value, pointIndex);
                                                            }
                                                        });
        }
]=])
  set(queued_track [=[
                else
                    MessageManager::callAsync ([trackProperties, instance]
                                               { instance->updateTrackProperties (trackProperties); });
]=])
  set(releasing [=[
            pluginInstance->removeListener (this);

        audioProcessor = nullptr;
]=])
  set(installing "        audioProcessor = newAudioProcessor;\n")
  set(holding "    VSTComSmartPtr<JuceAudioProcessor> audioProcessor;\n")
  _sv_read_juce_file_expecting("${client}/VST3/juce_VST3_Wrapper.cpp" text "queued_track;releasing;installing;holding"
    "the call setChannelContextInfos queues, or where the edit controller takes and releases its processor"
    "check whether a track change set off the message thread is still queued with the processor's raw pointer, and update the fix.")
  set(run_loop_entries [=[
    void registerHandlerForFrame (IPlugFrame* plugFrame)
    {
        if (auto* runLoop = getRunLoopFromFrame (plugFrame))
        {
            refreshAttachedEventLoop ([this, runLoop] { hostRunLoops.insert (runLoop); });
            updateCurrentMessageThread();
        }
    }

    void unregisterHandlerForFrame (IPlugFrame* plugFrame)
    {
        if (auto* runLoop = getRunLoopFromFrame (plugFrame))
            refreshAttachedEventLoop ([this, runLoop] { hostRunLoops.erase (runLoop); });
    }
]=])
  set(run_loop_from_frame [=[
    static Steinberg::Linux::IRunLoop* getRunLoopFromFrame (IPlugFrame* plugFrame)
    {
        Steinberg::Linux::IRunLoop* runLoop = nullptr;

        if (plugFrame != nullptr)
            plugFrame->queryInterface (Steinberg::Linux::IRunLoop::iid, (void**) &runLoop);

        jassert (runLoop != nullptr);
        return runLoop;
    }

]=])
  set(view_registering "            eventHandler->registerHandlerForFrame (plugFrame);\n")
  set(view_unregistering "            eventHandler->unregisterHandlerForFrame (plugFrame);\n")
  set(view_members [=[
        SharedResourcePointer<MessageThread> messageThread;
        SharedResourcePointer<EventHandler> eventHandler;
       #endif
]=])
  _sv_read_juce_file_expecting("${client}/VST3/juce_VST3_Wrapper.cpp" text "run_loop_entries;run_loop_from_frame;view_registering;view_unregistering;view_members"
    "the event handler's registration of host run loops, or where the editor view registers and unregisters its frame's run loop"
    "check whether closing one editor still erases every entry of a run loop that other open editors share, and update the fix.")
  _sv_read_juce_file_expecting("${client}/VST3/juce_VST3_Wrapper.cpp" text "dispatch;prepared;members;taking_points;processed;reporting"
    "process()'s calls of processAudio and processParameterChanges, its report of changed parameters, the end of preparePlugin or the midiBuffer and bufferMapper members"
    "check whether processAudio still copies a host's block into scratch buffers of the prepared size (a larger block overruns them) and whether process() still applies each parameter's last point at the block's start, and update the fix.")
  string(REPLACE "${declaration}" "    std::atomic<bool> inSetState { false };\n" text "${text}")
  string(REPLACE "${setter}" "        std::atomic<bool> unusedState { false };\n        auto& flagToSet = juceVST3EditController != nullptr ? juceVST3EditController->inSetState : unusedState;\n        const auto previousState = flagToSet.exchange (true);\n        const ScopeGuard restoreState { [&flagToSet, previousState] { flagToSet = previousState; } };\n" text "${text}")
  string(REPLACE "${notifying}" "                    if (parameterPointsPerSlice == nullptr)\n                        setParameterFromHost (vstParamID, change->value);\n" text "${text}")

  string(REPLACE "${run_loop_entries}" [=[
    /*  An open view's entry for the run loop its host frame gave it, from attached() until removed(),
        or until the view goes should the host never call removed(). Every open view holds one entry,
        so that views given the same run loop (one for the whole host, as Ardour and JUCE's hosting
        give) hold one each, and closing one leaves the others': the descriptors stay in that loop
        for as long as any view is open. Holds the reference queryInterface gave to the run loop.
    */
    class ViewRunLoop
    {
    public:
        explicit ViewRunLoop (EventHandler& handlerIn)  : handler (handlerIn) {}
        ~ViewRunLoop()  { release(); }

        void take (IPlugFrame* plugFrame)
        {
            release();

            if (plugFrame == nullptr || plugFrame->queryInterface (Steinberg::Linux::IRunLoop::iid, (void**) &runLoop) != kResultOk)
                runLoop = nullptr;

            jassert (runLoop != nullptr);

            if (runLoop != nullptr)
                handler.addRunLoopEntry (runLoop);
        }

        void release()
        {
            if (auto* loop = std::exchange (runLoop, nullptr))
            {
                handler.removeRunLoopEntry (loop);
                loop->release();
            }
        }

    private:
        EventHandler& handler;
        Steinberg::Linux::IRunLoop* runLoop = nullptr;

        JUCE_DECLARE_NON_COPYABLE (ViewRunLoop)
        JUCE_DECLARE_NON_MOVEABLE (ViewRunLoop)
    };
]=] text "${text}")
  string(REPLACE "${run_loop_from_frame}" [=[
    void addRunLoopEntry (Steinberg::Linux::IRunLoop* runLoop)
    {
        refreshAttachedEventLoop ([this, runLoop] { hostRunLoops.insert (runLoop); });
        updateCurrentMessageThread();
    }

    // One entry only: the same run loop may be registered by other views that are still open.
    void removeRunLoopEntry (Steinberg::Linux::IRunLoop* runLoop)
    {
        refreshAttachedEventLoop ([this, runLoop]
        {
            const auto entry = hostRunLoops.find (runLoop);

            if (entry != hostRunLoops.end())
                hostRunLoops.erase (entry);
        });
    }

]=] text "${text}")
  string(REPLACE "${view_registering}" "            viewRunLoop.take (plugFrame);\n" text "${text}")
  string(REPLACE "${view_unregistering}" "            viewRunLoop.release();\n" text "${text}")
  string(REPLACE "${view_members}" [=[
        SharedResourcePointer<MessageThread> messageThread;
        SharedResourcePointer<EventHandler> eventHandler;
        // Declared after the event handler, so that its entry goes before the handler may.
        EventHandler::ViewRunLoop viewRunLoop { eventHandler.get() };
       #endif
]=] text "${text}")
  string(REPLACE "${queued_track}" [=[
                else
                    MessageManager::callAsync ([trackProperties, target = trackPropertiesTarget.get()]
                                               {
                                                   const std::lock_guard<std::mutex> lock (target->mutex);

                                                   if (target->processor != nullptr)
                                                       target->processor->updateTrackProperties (trackProperties);
                                               });
]=] text "${text}")
  string(REPLACE "${releasing}" [=[
            pluginInstance->removeListener (this);

        trackPropertiesTarget.set (nullptr);
        audioProcessor = nullptr;
]=] text "${text}")
  string(REPLACE "${installing}" [=[
        trackPropertiesTarget.set (nullptr);
        audioProcessor = newAudioProcessor;
        trackPropertiesTarget.set (getPluginInstance());
]=] text "${text}")
  string(REPLACE "${holding}" [=[
    VSTComSmartPtr<JuceAudioProcessor> audioProcessor;

    // What a track change queued for the message thread reaches: the processor while this
    // controller holds it, nothing after. Declared after audioProcessor, so that it is cleared
    // before the processor is released when the controller goes.
    struct TrackPropertiesTarget
    {
        std::mutex mutex;
        AudioProcessor* processor = nullptr;
    };

    class TrackPropertiesTargetHolder
    {
    public:
        ~TrackPropertiesTargetHolder()  { set (nullptr); }

        void set (AudioProcessor* processor)
        {
            const std::lock_guard<std::mutex> lock (target->mutex);
            target->processor = processor;
        }

        std::shared_ptr<TrackPropertiesTarget> get() const  { return target; }

    private:
        std::shared_ptr<TrackPropertiesTarget> target = std::make_shared<TrackPropertiesTarget>();
    };

    TrackPropertiesTargetHolder trackPropertiesTarget;
]=] text "${text}")
  string(REPLACE "${taking_points}" [=[
        midiBuffer.clear();

        // A block larger than the prepared size takes its parameter points slice by slice, in
        // processAudioWithinPreparedSize; MIDI controllers emulated with parameters go into
        // midiBuffer with their offsets either way.
        parameterPointsPerSlice = data.numSamples > preparedBlockSize ? data.inputParameterChanges : nullptr;

        if (data.inputParameterChanges != nullptr)
            processParameterChanges (*data.inputParameterChanges);
]=] text "${text}")
  string(REPLACE "${processed}" [=[
            else jassertfalse;
        }

        // Points of a block that was not processed in slices (none was) apply as in any block.
        if (auto* points = std::exchange (parameterPointsPerSlice, nullptr))
            applyParameterPointsWithin (*points, std::numeric_limits<Steinberg::int32>::min(), std::numeric_limits<Steinberg::int32>::max());
]=] text "${text}")
  string(REPLACE "${reporting}" [=[
        if (auto* changes = data.outputParameterChanges)
            reportChangedParameters (*changes, std::exchange (lastSliceStart, 0));
]=] text "${text}")
  string(REPLACE "${dispatch}" [=[
            if      (processSetup.symbolicSampleSize == Vst::kSample32) processAudioWithinPreparedSize<float>  (data);
            else if (processSetup.symbolicSampleSize == Vst::kSample64) processAudioWithinPreparedSize<double> (data);
]=] text "${text}")
  string(REPLACE "${prepared}" [=[
        bufferMapper.updateFromProcessor (p);
        bufferMapper.prepare (bufferSize);

        // What a block larger than the scratch buffers is cut up with, reserved off the audio thread.
        hostBlockMidi.ensureSize (2048);
        hostBlockMidi.clear();
        sliceMidiOutput.ensureSize (2048);
        sliceMidiOutput.clear();
        preparedBlockSize = bufferSize;
    }

    // A host's change, on the audio thread: the parameter is set without notifying its listeners,
    // whose lock a message-thread edit may hold; the one listener, the edit controller, ignores
    // changes made here anyway.
    void setParameterFromHost (Vst::ParamID vstParamID, Vst::ParamValue value)
    {
        if (auto* param = comPluginInstance->getParamForVSTParamID (vstParamID))
            if (param->getValue() != (float) value)
                param->setValue ((float) value);
    }

    // Sets each parameter to the last point of its queue whose offset lies in [from, to): what a
    // block the host sent for those samples would start with. MIDI controllers emulated with
    // parameters are left out: they reach midiBuffer with their offsets.
    void applyParameterPointsWithin (Vst::IParameterChanges& changes, Steinberg::int32 from, Steinberg::int32 to)
    {
        const auto numQueues = changes.getParameterCount();

        for (Steinberg::int32 i = 0; i < numQueues; ++i)
        {
            auto* queue = changes.getParameterData (i);

            if (queue == nullptr)
                continue;

            const auto vstParamID = queue->getParameterId();

           #if JUCE_VST3_EMULATE_MIDI_CC_WITH_PARAMETERS
            if (juceVST3EditController != nullptr && juceVST3EditController->isMidiControllerParamID (vstParamID))
                continue;
           #endif

            for (auto point = queue->getPointCount() - 1; point >= 0; --point)
            {
                Steinberg::int32 offset = 0;
                Vst::ParamValue value = 0.0;

                if (queue->getPoint (point, offset, value) == kResultTrue && from <= offset && offset < to)
                {
                    setParameterFromHost (vstParamID, value);
                    break;
                }
            }
        }
    }

    // Hands the host the parameters the plug-in changed since the last report, at this offset.
    void reportChangedParameters (Vst::IParameterChanges& changes, Steinberg::int32 offset)
    {
        comPluginInstance->forAllChangedParameters ([&] (Vst::ParamID paramID, float value)
                                                    {
                                                        Steinberg::int32 queueIndex = 0;

                                                        if (auto* queue = changes.addParameterData (paramID, queueIndex))
                                                        {
                                                            Steinberg::int32 pointIndex = 0;
                                                            queue->addPoint (offset, value, pointIndex);
                                                        }
                                                    });
    }

    //==============================================================================
    /*  A host promises never to call process() with more samples than the maxSamplesPerBlock it
        gave setupProcessing, and the scratch buffers processAudio copies the host's channels into
        hold no more: preparePlugin sizes them, on setupProcessing and setActive, for the size it
        is given (that one, or the processor's block size when it is not positive), kept here as
        preparedBlockSize. A larger block is processed in consecutive slices of at most that size,
        each a ProcessData of its own: the host's, with the slice's length, and buses whose channel
        pointers start at the slice's first sample (null pointers stay null). Each slice carries the
        MIDI events that fall in it, relative to its start (events before the block go with the
        first slice, events after it with the last), and what the plug-in sends back is gathered
        with the slice's start added. The playhead's sample positions (and its musical position, at
        the block's tempo) move on with each slice. The plug-in sees what it would see if the host
        had sent the slices itself: so do the parameter points, each slice taking the last point of
        each parameter that falls in it (points before the block with the first slice, after it
        with the last), applied before it runs, as processParameterChanges applies a block's last
        point; and after each slice, the parameters flagged as changed since the last report are
        reported to the host at the slice's start (the plug-in's own changes are flagged by its
        reporting thread whenever that runs, not by the slice that made them). The plug-in's output
        is then the one it gives for the host's own slices.

        Nothing is allocated: a slice's buses and channel pointers live in fixed arrays, and the MIDI
        buffers are reserved in preparePlugin (as far as midiBuffer itself is). A host layout larger
        than those arrays, or a prepared size of no samples, leaves the block unprocessed and its
        outputs cleared; a negative sample count is not processed.
    */
    template <typename FloatType>
    void processAudioWithinPreparedSize (Vst::ProcessData& data)
    {
        if (data.numSamples < 0)
            return;

        if (data.numSamples <= preparedBlockSize)
        {
            processAudio<FloatType> (data);
            return;
        }

        if (preparedBlockSize <= 0 || ! sliceLayoutFits<FloatType> (data))
        {
            clearHostOutputs<FloatType> (data);
            midiBuffer.clear();
            return;
        }

        // The host's events wait in hostBlockMidi; midiBuffer carries each slice's events in and out.
        hostBlockMidi.swapWith (midiBuffer);
        sliceMidiOutput.clear();
        const auto hostContext = processContext;
        auto** pointers = getSlicePointers (detail::Tag<FloatType>{});

        for (int start = 0; start < data.numSamples; start += preparedBlockSize)
        {
            const auto length = jmin (preparedBlockSize, data.numSamples - start);
            const auto end = start + length;

            auto slice = data;
            slice.numSamples = length;
            int usedPointers = 0;
            slice.inputs  = offsetBuses<FloatType> (data.inputs,  data.numInputs,  sliceInputs.data(),  pointers, usedPointers, start);
            slice.outputs = offsetBuses<FloatType> (data.outputs, data.numOutputs, sliceOutputs.data(), pointers, usedPointers, start);

            midiBuffer.clear();

            for (auto it = start == 0 ? hostBlockMidi.cbegin() : hostBlockMidi.findNextSamplePosition (start); it != hostBlockMidi.cend(); ++it)
            {
                const auto event = *it;

                if (event.samplePosition >= end && end < data.numSamples)
                    break;

                midiBuffer.addEvent (event.data, event.numBytes, event.samplePosition - start);
            }

            if (data.processContext != nullptr)
                processContext = withPlayPositionMovedOn (hostContext, start);

            if (parameterPointsPerSlice != nullptr)
                applyParameterPointsWithin (*parameterPointsPerSlice,
                                            start == 0 ? std::numeric_limits<Steinberg::int32>::min() : start,
                                            end < data.numSamples ? end : std::numeric_limits<Steinberg::int32>::max());

            processAudio<FloatType> (slice);

            for (const auto event : midiBuffer)
                sliceMidiOutput.addEvent (event.data, event.numBytes, event.samplePosition + start);

            if (data.outputParameterChanges != nullptr)
                reportChangedParameters (*data.outputParameterChanges, start);

            lastSliceStart = start;
        }

        parameterPointsPerSlice = nullptr;

        processContext = hostContext;
        midiBuffer.swapWith (sliceMidiOutput);
        hostBlockMidi.clear();
    }

    // Whether the host's buses fit the slices' arrays.
    template <typename FloatType>
    static bool sliceLayoutFits (const Vst::ProcessData& data)
    {
        int channels = 0;

        const auto fits = [&channels] (Vst::AudioBusBuffers* buses, int numBuses)
        {
            if (numBuses < 0 || numBuses > maxSliceBuses || (buses == nullptr && numBuses > 0))
                return false;

            for (int bus = 0; bus < numBuses; ++bus)
            {
                if (getAudioBusPointer (detail::Tag<FloatType>{}, buses[bus]) == nullptr)
                    continue;

                if (buses[bus].numChannels < 0 || buses[bus].numChannels > maxSliceChannels - channels)
                    return false;

                channels += buses[bus].numChannels;
            }

            return true;
        };

        return fits (data.inputs, data.numInputs) && fits (data.outputs, data.numOutputs);
    }

    // Copies the host's buses into sliceBuses, their channel pointers moved on by offset samples
    // (into the pointer array from usedPointers on).
    template <typename FloatType>
    static Vst::AudioBusBuffers* offsetBuses (Vst::AudioBusBuffers* hostBuses, int numBuses, Vst::AudioBusBuffers* sliceBuses,
                                              FloatType** pointers, int& usedPointers, int offset)
    {
        if (hostBuses == nullptr)
            return nullptr;

        for (int bus = 0; bus < numBuses; ++bus)
        {
            sliceBuses[bus] = hostBuses[bus];
            auto** hostChannels = getAudioBusPointer (detail::Tag<FloatType>{}, hostBuses[bus]);

            if (hostChannels == nullptr)
                continue;

            auto** channels = pointers + usedPointers;

            for (int channel = 0; channel < hostBuses[bus].numChannels; ++channel)
                channels[channel] = hostChannels[channel] != nullptr ? hostChannels[channel] + offset : nullptr;

            usedPointers += hostBuses[bus].numChannels;
            getAudioBusPointer (detail::Tag<FloatType>{}, sliceBuses[bus]) = channels;
        }

        return sliceBuses;
    }

    template <typename FloatType>
    static void clearHostOutputs (Vst::ProcessData& data)
    {
        if (data.outputs == nullptr)
            return;

        for (int bus = 0; bus < data.numOutputs; ++bus)
            if (auto** channels = getAudioBusPointer (detail::Tag<FloatType>{}, data.outputs[bus]))
                for (int channel = 0; channel < data.outputs[bus].numChannels; ++channel)
                    if (channels[channel] != nullptr)
                        FloatVectorOperations::clear (channels[channel], data.numSamples);
    }

    static Vst::ProcessContext withPlayPositionMovedOn (Vst::ProcessContext context, int samples)
    {
        context.projectTimeSamples += samples;

        if ((context.state & Vst::ProcessContext::kContTimeValid) != 0)
            context.continousTimeSamples += samples;

        if ((context.state & Vst::ProcessContext::kProjectTimeMusicValid) != 0
            && (context.state & Vst::ProcessContext::kTempoValid) != 0
            && context.sampleRate > 0.0)
            context.projectTimeMusic += (double) samples / context.sampleRate * context.tempo / 60.0;

        return context;
    }

    float**  getSlicePointers (detail::Tag<float>)  { return slicePointers32.data(); }
    double** getSlicePointers (detail::Tag<double>) { return slicePointers64.data(); }
]=] text "${text}")
  string(REPLACE "${members}" [=[
    MidiBuffer midiBuffer;
    ClientBufferMapper bufferMapper;

    // For blocks larger than the scratch buffers (processAudioWithinPreparedSize).
    static constexpr int maxSliceBuses = 16, maxSliceChannels = 128;
    int preparedBlockSize = 0;
    // The host's parameter points while its block runs in slices, and where its last slice began.
    Vst::IParameterChanges* parameterPointsPerSlice = nullptr;
    Steinberg::int32 lastSliceStart = 0;
    MidiBuffer hostBlockMidi, sliceMidiOutput;
    std::array<Vst::AudioBusBuffers, maxSliceBuses> sliceInputs, sliceOutputs;
    std::array<float*, maxSliceChannels> slicePointers32 {};
    std::array<double*, maxSliceChannels> slicePointers64 {};
]=] text "${text}")

  # The whole module is copied, so that the wrapper's relative includes find their files.
  set(dir "${CMAKE_BINARY_DIR}/juce_mended_vst3_wrapper")
  file(COPY "${client}" DESTINATION "${dir}")
  file(WRITE "${dir}/juce_VST3_Wrapper.cpp.new" "${text}")
  file(COPY_FILE "${dir}/juce_VST3_Wrapper.cpp.new" "${dir}/juce_audio_plugin_client/VST3/juce_VST3_Wrapper.cpp" ONLY_IF_DIFFERENT)

  get_target_property(sources juce_audio_plugin_client_VST3 INTERFACE_SOURCES)
  list(TRANSFORM sources REPLACE "^${client}/" "${dir}/juce_audio_plugin_client/")
  set_target_properties(juce_audio_plugin_client_VST3 PROPERTIES INTERFACE_SOURCES "${sources}")
  message(STATUS "JUCE ${juce_version}: ${target} compiles a VST3 wrapper whose inSetState flag is atomic and whose audio "
                 "thread sets parameters without locking (${dir})")
  message(STATUS "JUCE ${juce_version}: ${target} compiles a VST3 wrapper whose track changes queued for the message "
                 "thread do nothing once the edit controller has let go of its processor (${dir})")
  message(STATUS "JUCE ${juce_version}: ${target} compiles a VST3 wrapper whose editors, on closing, each take only their "
                 "own entry out of a host run loop they share, so the editors still open stay served (${dir})")
  message(STATUS "JUCE ${juce_version}: ${target} compiles a VST3 wrapper that processes a block larger than the host's "
                 "maxSamplesPerBlock in slices of at most that size (${dir})")
endfunction()

# XEmbedComponent, which holds the editor's browser window, answers each ConfigureNotify of that
# window (when it does not let the window resize the component) by queueing a call that captures
# the component's private implementation by raw pointer. The editor is closed, and the component
# deleted, on whichever thread the host drives the message loop from; on Linux the plug-in's own
# message thread then takes over and runs what is still queued, on the freed memory. The queued
# call now holds a SafePointer to the component and does nothing once it is gone. Every target
# that compiles juce_gui_extra (sv_juce_modules, once) compiles it from the mended copy.
function(sv_use_mended_xembed_component)
  get_target_property(module_path juce::juce_core INTERFACE_JUCE_MODULE_PATH)
  set(module "${module_path}/juce_gui_extra")
  set(queued "                        MessageManager::callAsync ([this] {componentMovedOrResized (owner, true, true);});\n")
  _sv_read_juce_file_expecting("${module}/native/juce_linux_XEmbedComponent.cpp" text "queued"
    "the call ConfigureNotify queues"
    "check whether XEmbedComponent still queues a call holding its raw this when the embedded window is configured, and update the fix.")
  string(REPLACE "${queued}" [=[
                        // The component may be deleted before the message loop comes round to
                        // this call (an editor closed at once): it holds a safe pointer, not this.
                        MessageManager::callAsync ([safeOwner = Component::SafePointer<XEmbedComponent> (&owner)]
                                                   {
                                                       if (safeOwner != nullptr)
                                                           safeOwner->updateEmbeddedBounds();
                                                   });
]=] text "${text}")

  # The whole module is copied, so that its relative includes find their files.
  set(dir "${CMAKE_BINARY_DIR}/juce_mended_xembed")
  file(COPY "${module}" DESTINATION "${dir}")
  file(WRITE "${dir}/juce_linux_XEmbedComponent.cpp.new" "${text}")
  file(COPY_FILE "${dir}/juce_linux_XEmbedComponent.cpp.new" "${dir}/juce_gui_extra/native/juce_linux_XEmbedComponent.cpp" ONLY_IF_DIFFERENT)

  get_target_property(sources juce_gui_extra INTERFACE_SOURCES)
  list(TRANSFORM sources REPLACE "^${module}/" "${dir}/juce_gui_extra/")
  set_target_properties(juce_gui_extra PROPERTIES INTERFACE_SOURCES "${sources}")
  message(STATUS "JUCE ${juce_version}: juce_gui_extra is compiled with an XEmbedComponent whose queued resize "
                 "does nothing once the component is gone (${dir})")
endfunction()
