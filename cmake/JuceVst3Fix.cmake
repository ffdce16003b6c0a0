# JUCE 7.0.5's VST3 wrapper copies the channel mapping of each input bus (which holds a
# std::vector) on every block, so every block allocates on the audio thread. The plug-in compiles
# the wrapper against a copy of that header which reads the mapping by reference. Configuring
# stops when JUCE 7.0.5's header lacks the line (a changed header would otherwise bring the
# allocation back unnoticed); another JUCE without the line is used as it is.
function(sv_use_vst3_common_without_copy target)
  get_target_property(module_path juce::juce_core INTERFACE_JUCE_MODULE_PATH)
  set(original "${module_path}/juce_audio_processors/format_types/juce_VST3Common.h")
  set(version_header "${module_path}/juce_core/system/juce_StandardHeader.h")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${original}" "${version_header}")

  # The version of the modules compiled, from their own header (the package's JUCE_VERSION
  # when the header does not give it).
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
    list(JOIN parts "." juce_version)
  else()
    set(juce_version "${JUCE_VERSION}")
  endif()

  file(READ "${original}" text)
  set(copying "const auto mapping = map[busIndex];")
  string(FIND "${text}" "${copying}" at)
  if(at EQUAL -1)
    if(juce_version VERSION_EQUAL 7.0.5)
      message(FATAL_ERROR "JUCE 7.0.5's ${original} lacks the line \"${copying}\" that "
                          "cmake/JuceVst3Fix.cmake replaces: the header is not the one the fix was made "
                          "for. Check whether its VST3 wrapper still copies the channel mapping on every "
                          "block (an allocation on the audio thread) and update the fix.")
    endif()
    message(STATUS "JUCE ${juce_version}: juce_VST3Common.h has no line \"${copying}\"; used unpatched")
    return()
  endif()
  string(REPLACE "${copying}" "const auto& mapping = map[busIndex];" text "${text}")
  set(dir "${CMAKE_BINARY_DIR}/juce_without_copy")
  file(MAKE_DIRECTORY "${dir}/juce_audio_processors/format_types")
  file(WRITE "${dir}/juce_VST3Common.h.new" "${text}")
  file(COPY_FILE "${dir}/juce_VST3Common.h.new" "${dir}/juce_audio_processors/format_types/juce_VST3Common.h" ONLY_IF_DIFFERENT)
  target_include_directories(${target} BEFORE PRIVATE "${dir}")
  message(STATUS "JUCE ${juce_version}: ${target} compiles against a juce_VST3Common.h that reads the "
                 "channel mapping by reference (${dir})")
endfunction()
