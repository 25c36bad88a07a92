// Model parameters: every accessor against its row of the table, construction, lookup and
// writes with change tracking, defaults filled and merges against golden texts, the version
// check, model shape and name, and refused values.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_error_handling.h"
#include "qv_model_parameters.h"
#include "qv_test_errors.h"

using nlohmann::json;
using QV::ModelParamsReadAccess;
using QV::ModelParamsWriteAccess;
using Params = QV::ModelParams<QV::ModelParamsWriteAccess, 0>;

namespace {

// ---- the parameter list as the model files know it, written independently of the table ----

struct ExpectedRow {
  // Must match the stringised key of the table's row at the same position. The table test walks
  // both lists by index, so position counts as much as spelling.
  const char* key;
  // Checked against the name of the Sample specialisation that the table's C++ type selects, so a
  // parameter whose type changes in the table fails here even if its default still prints the
  // same.
  const char* type;
  const char* section;        // "" for the top level
  const char* defaultText;    // compact JSON of the built-in default; nullptr for mandatory rows
  // The front entry is the nearest link and the back entry the last resort. For InputScaleEn that
  // is InputNormEn first, then InputImgNormEn. Both are looked up with probeGet, so each name must
  // itself be a table key.
  std::vector<const char*> chain;  // fall-backs in the order they answer
  bool overridable;
  bool listed;                // named by the Python class's __dir__
};

// Built once, on the first call, and shared by the table tests. The default texts are compared
// with dump() output character by character, so a floating default needs its decimal point (-1.0,
// not -1) and a float default is written as its widened double, such as 0.949999988079071 for
// 0.95f.
const std::vector<ExpectedRow>& expectedRowsGet() {
  // Rows stand in table order. A parameter added to the table needs a row here at the same
  // position. Without it the size check of the table test stops the run before any row is
  // compared.
  static const std::vector<ExpectedRow> rows = {
      {"ConfigVersion", "int", "", nullptr, {}, false, false},
      {"Checksum", "string", "", nullptr, {}, false, false},
      {"CloudURL", "string", "", "\"\"", {}, true, false},
      {"CloudModelName", "string", "", nullptr, {}, true, false},
      {"CloudToken", "string", "", "\"\"", {}, true, false},
      {"MeasureTime", "bool", "", "false", {}, true, true},
      {"DeviceType", "string", "DEVICE", "\"CPU\"", {}, true, true},
      {"RuntimeAgent", "string", "DEVICE", "\"K7R\"", {}, true, true},
      {"SupportedDeviceTypes", "string", "DEVICE", "\"\"", {}, false, true},
      {"DeviceMask", "size_t", "DEVICE", "18446744073709551615", {}, true, false},
      {"DeviceTimeout_ms", "double", "DEVICE", "-1.0", {}, true, false},
      {"EagerBatchSize", "size_t", "DEVICE", "8", {}, true, true},
      {"FrameQueueDepth", "size_t", "DEVICE", "8", {}, true, true},
      {"ExtraDeviceParams", "json", "DEVICE", "{}", {}, true, false},
      {"ThreadPackSize", "size_t", "DEVICE", "2", {}, true, false},
      {"SimulateAbort", "bool", "DEVICE", "false", {}, true, false},
      {"SimulateFail", "int", "DEVICE", "0", {}, true, false},
      {"SimulateParams", "bool", "DEVICE", "false", {}, true, false},
      {"SimulateTime_ms", "double", "DEVICE", "0.0", {}, true, false},
      {"SimulatePreprocessor", "bool", "DEVICE", "false", {}, true, false},
      {"InputN", "int", "PRE_PROCESS", "0", {"ModelInputN"}, true, true},
      {"InputH", "int", "PRE_PROCESS", "0", {"ModelInputH"}, true, true},
      {"InputW", "int", "PRE_PROCESS", "0", {"ModelInputW"}, true, true},
      {"InputC", "int", "PRE_PROCESS", "0", {"ModelInputC"}, true, true},
      {"InputShape", "size_t[]", "PRE_PROCESS", "[]", {}, true, true},
      {"InputQuantEn", "bool", "PRE_PROCESS", "false", {"ModelQuantEn"}, false, true},
      {"InputType", "string", "PRE_PROCESS", "\"Image\"", {}, false, true},
      {"InputFmt", "string", "PRE_PROCESS", "\"auto\"", {"ModelFmt"}, false, false},
      {"InputTensorLayout", "string", "PRE_PROCESS", "\"auto\"", {"InputFmt", "ModelFmt"}, false, true},
      {"InputImgFmt", "string", "PRE_PROCESS", "\"JPEG\"", {}, true, false},
      {"InputImgRawDataType", "string", "PRE_PROCESS", "\"QV_UINT8\"", {}, true, false},
      {"InputRawDataType", "string", "PRE_PROCESS", "\"QV_UINT8\"", {"InputImgRawDataType"}, true, true},
      {"InputImgRotation", "int", "PRE_PROCESS", "0", {}, true, false},
      {"InputColorSpace", "string", "PRE_PROCESS", "\"RGB\"", {}, true, true},
      {"InputResizeMethod", "string", "PRE_PROCESS", "\"bilinear\"", {}, false, true},
      {"InputPadMethod", "string", "PRE_PROCESS", "\"letterbox\"", {}, false, true},
      {"InputCropPercentage", "double", "PRE_PROCESS", "1.0", {}, false, true},
      {"ImageBackend", "string", "PRE_PROCESS", "\"auto\"", {}, false, true},
      {"InputImgNormEn", "bool", "PRE_PROCESS", "false", {}, false, true},
      {"InputImgNormCoeff", "double", "PRE_PROCESS", "0.00392156862745098", {}, false, true},
      {"InputImgMean", "float[]", "PRE_PROCESS", "[]", {}, false, true},
      {"InputImgStd", "float[]", "PRE_PROCESS", "[]", {}, false, true},
      {"InputImgQuantOffset", "float", "PRE_PROCESS", "0.0", {}, false, false},
      {"InputImgQuantScale", "float", "PRE_PROCESS", "1.0", {}, false, false},
      {"InputImgSliceType", "string", "PRE_PROCESS", "\"None\"", {}, false, false},
      {"InputQuantOffset", "float", "PRE_PROCESS", "0.0", {"InputImgQuantOffset"}, false, true},
      {"InputQuantScale", "float", "PRE_PROCESS", "1.0", {"InputImgQuantScale"}, false, true},
      {"InputFrameSize", "int", "PRE_PROCESS", "400", {}, false, false},
      {"InputFrameHopStepSize", "int", "PRE_PROCESS", "160", {}, false, false},
      {"InputSamplingRate", "double", "PRE_PROCESS", "16000.0", {}, false, true},
      {"InputWaveformSize", "int", "PRE_PROCESS", "15600", {}, false, true},
      {"InputMelFrequencyRange", "double[]", "PRE_PROCESS", "[]", {}, false, false},
      {"InputNormEn", "bool", "PRE_PROCESS", "false", {"InputImgNormEn"}, false, true},
      {"InputNormCoeff", "double", "PRE_PROCESS", "0.00392156862745098", {"InputImgNormCoeff"}, false, true},
      {"InputNormMean", "float[]", "PRE_PROCESS", "[]", {"InputImgMean"}, false, true},
      {"InputNormStd", "float[]", "PRE_PROCESS", "[]", {"InputImgStd"}, false, true},
      {"InputScaleEn", "bool", "PRE_PROCESS", "false", {"InputNormEn", "InputImgNormEn"}, false, true},
      {"InputScaleCoeff", "double", "PRE_PROCESS", "0.00392156862745098", {"InputNormCoeff", "InputImgNormCoeff"}, false, true},
      {"ModelPath", "string", "MODEL_PARAMETERS", nullptr, {}, false, true},
      {"ModelInputN", "int", "MODEL_PARAMETERS", "0", {}, false, false},
      {"ModelInputH", "int", "MODEL_PARAMETERS", "0", {}, false, false},
      {"ModelInputW", "int", "MODEL_PARAMETERS", "0", {}, false, false},
      {"ModelInputC", "int", "MODEL_PARAMETERS", "0", {}, false, false},
      {"ModelQuantEn", "bool", "MODEL_PARAMETERS", "false", {}, false, false},
      {"ModelFmt", "string", "MODEL_PARAMETERS", "\"auto\"", {}, false, false},
      {"ModelSchedulerThreshold", "double", "MODEL_PARAMETERS", "0.0", {}, false, false},
      {"CalibrationFilePath", "string", "MODEL_PARAMETERS", "\"\"", {}, false, true},
      {"UseFloat16", "bool", "MODEL_PARAMETERS", "false", {}, false, true},
      {"CompilerOptions", "json", "MODEL_PARAMETERS", "{}", {}, true, false},
      {"LLMContextSize", "int", "MODEL_PARAMETERS", "4096", {}, true, false},
      {"LLMMaxNewTokens", "int", "MODEL_PARAMETERS", "100", {}, true, false},
      {"LLMTemperature", "float", "MODEL_PARAMETERS", "0.800000011920929", {}, true, false},
      {"LLMTopK", "int", "MODEL_PARAMETERS", "40", {}, true, false},
      {"LLMTopP", "float", "MODEL_PARAMETERS", "0.949999988079071", {}, true, false},
      {"LLMMinP", "float", "MODEL_PARAMETERS", "0.05000000074505806", {}, true, false},
      {"OutputPostprocessType", "string", "POST_PROCESS", "\"None\"", {}, true, true},
      {"InferenceResultsType", "string", "POST_PROCESS", "\"\"", {}, true, true},
      {"OutputConfThreshold", "double", "POST_PROCESS", "0.3", {}, true, true},
      {"OutputNMSThreshold", "double", "POST_PROCESS", "0.6", {}, true, true},
      {"OutputTopK", "size_t", "POST_PROCESS", "0", {}, true, true},
      {"MaxDetections", "int", "POST_PROCESS", "100", {}, true, true},
      {"MaxDetectionsPerClass", "int", "POST_PROCESS", "100", {}, true, true},
      {"MaxClassesPerDetection", "int", "POST_PROCESS", "1", {}, true, true},
      {"UseRegularNMS", "bool", "POST_PROCESS", "true", {}, true, true},
      {"SigmoidOnCLS", "bool", "POST_PROCESS", "false", {}, true, true},
      {"PythonFile", "string", "POST_PROCESS", "\"\"", {}, true, true},
      {"PostProcessorInputs", "int[]", "POST_PROCESS", "[]", {}, false, false},
      {"OutputNumClasses", "int", "POST_PROCESS", "20", {}, false, true},
      {"OutputNumLandmarks", "size_t", "POST_PROCESS", "17", {}, false, true},
      {"OutputSoftmaxEn", "bool", "POST_PROCESS", "false", {}, false, true},
      {"OutputClassIDAdjustment", "int", "POST_PROCESS", "0", {}, false, true},
      {"OutputYoloAnchors", "int[][][]", "POST_PROCESS", "[]", {}, false, true},
      {"OutputYoloStrides", "int[]", "POST_PROCESS", "[8,16,32]", {}, false, true},
      {"OutputYoloRegMax", "int", "POST_PROCESS", "16", {}, false, false},
      {"OutputYoloBoxScales", "float[]", "POST_PROCESS", "[]", {}, false, false},
      {"OutputShapePerLandmark", "int", "POST_PROCESS", "3", {}, false, false},
      {"OutputTensorLayout", "string", "POST_PROCESS", "\"NHWC\"", {}, false, true},
      {"YScale", "double", "POST_PROCESS", "1.0", {}, false, false},
      {"XScale", "double", "POST_PROCESS", "1.0", {}, false, false},
      {"HScale", "double", "POST_PROCESS", "1.0", {}, false, false},
      {"WScale", "double", "POST_PROCESS", "1.0", {}, false, false},
      {"NMSRadius", "double", "POST_PROCESS", "10.0", {}, false, false},
      {"Stride", "int", "POST_PROCESS", "16", {}, false, false},
      {"PoseThreshold", "double", "POST_PROCESS", "0.8", {}, true, true},
      {"LabelsPath", "string", "POST_PROCESS", "\"\"", {}, false, false},
      {"LandmarkLabels", "string[]", "POST_PROCESS", "[]", {}, false, false},
      {"Connections", "map", "POST_PROCESS", "{}", {}, false, false},
  };
  return rows;
}

// ---- two distinct values per value type, with the JSON text each must be stored as ----

template <typename T>
struct Sample;
// The primary template is only declared, so a table row with a value type that has no
// specialisation fails to compile instead of going untested. In each specialisation a() and b()
// must differ, because the table test writes b over a and expects the dirty flag to rise.
template <>
struct Sample<int> {
  static constexpr const char* name = "int";
  static int a() { return -7; }
  static int b() { return 42; }
  static constexpr const char* aText = "-7";
  static constexpr const char* bText = "42";
};
// 9223372036854775809 is 2^63 + 1, one step past the first value a signed 64-bit integer cannot
// hold. An accessor that went through a signed type would print a negative number instead.
template <>
struct Sample<size_t> {
  static constexpr const char* name = "size_t";  // beyond the signed range, so only an unsigned encoding holds it
  static size_t a() { return 9223372036854775809ull; }
  static size_t b() { return 3; }
  static constexpr const char* aText = "9223372036854775809";
  static constexpr const char* bText = "3";
};
// 0.1f has no exact binary form, so its widened value shows the extra digits. 2.5f is exact and
// keeps its short text. Together they show that the widening happens and that it adds no noise of
// its own.
template <>
struct Sample<float> {
  static constexpr const char* name = "float";  // widened to double, never rounded to a short decimal
  static float a() { return 0.1f; }
  static float b() { return 2.5f; }
  static constexpr const char* aText = "0.10000000149011612";
  static constexpr const char* bText = "2.5";
};
// The same 0.1 as the float sample, yet it prints as 0.1 because dump() writes the shortest text
// that reads back to the same double. A double passed through a float on its way would print
// 0.10000000149011612 here.
template <>
struct Sample<double> {
  static constexpr const char* name = "double";
  static double a() { return 0.1; }
  static double b() { return -2.25; }
  static constexpr const char* aText = "0.1";
  static constexpr const char* bText = "-2.25";
};
// b is false, which is also the default of many boolean rows. Writing it over a stored true must
// still count as a change, because the comparison is with what is stored and not with the default.
template <>
struct Sample<bool> {
  static constexpr const char* name = "bool";
  static bool a() { return true; }
  static bool b() { return false; }
  static constexpr const char* aText = "true";
  static constexpr const char* bText = "false";
};
// The expected texts carry their own quotes, since they are JSON encodings and are pasted
// unchanged after the key when the table test builds its layout.
template <>
struct Sample<std::string> {
  static constexpr const char* name = "string";
  static std::string a() { return "alpha"; }
  static std::string b() { return "beta"; }
  static constexpr const char* aText = "\"alpha\"";
  static constexpr const char* bText = "\"beta\"";
};
// a is an object with a null nested inside and b a bare number, so a JSON-valued parameter has to
// keep whatever kind it is given, including when the kind changes between two writes.
template <>
struct Sample<json> {
  static constexpr const char* name = "json";
  static json a() { return json::parse(R"({"k":[1,null]})"); }
  static json b() { return json(7); }
  static constexpr const char* aText = R"({"k":[1,null]})";
  static constexpr const char* bText = "7";
};
// The lists differ in length as well as content, so writing b over a must replace the whole array.
// Merging element by element would leave [3,2].
template <>
struct Sample<std::vector<int>> {
  static constexpr const char* name = "int[]";
  static std::vector<int> a() { return {-1, 2}; }
  static std::vector<int> b() { return {3}; }
  static constexpr const char* aText = "[-1,2]";
  static constexpr const char* bText = "[3]";
};
// The first element is again above the signed range, which checks that list elements keep the
// unsigned encoding too, not only single values.
template <>
struct Sample<std::vector<size_t>> {
  static constexpr const char* name = "size_t[]";
  static std::vector<size_t> a() { return {9223372036854775809ull, 1}; }
  static std::vector<size_t> b() { return {224}; }
  static constexpr const char* aText = "[9223372036854775809,1]";
  static constexpr const char* bText = "[224]";
};
// Elements are widened one by one, as a single float is. The whole number 1.0f keeps its decimal
// point in the text, so it stays a floating value in JSON.
template <>
struct Sample<std::vector<float>> {
  static constexpr const char* name = "float[]";
  static std::vector<float> a() { return {0.1f, 1.0f}; }
  static std::vector<float> b() { return {0.5f}; }
  static constexpr const char* aText = "[0.10000000149011612,1.0]";
  static constexpr const char* bText = "[0.5]";
};
template <>
struct Sample<std::vector<double>> {
  static constexpr const char* name = "double[]";
  static std::vector<double> a() { return {0.1, 8000.0}; }
  static std::vector<double> b() { return {-1.5}; }
  static constexpr const char* aText = "[0.1,8000.0]";
  static constexpr const char* bText = "[-1.5]";
};
// b is an empty list. It must be stored as [] and be read back as a defined, empty value, not be
// treated as an erased parameter.
template <>
struct Sample<std::vector<std::string>> {
  static constexpr const char* name = "string[]";
  static std::vector<std::string> a() { return {"nose", "eye"}; }
  static std::vector<std::string> b() { return {}; }
  static constexpr const char* aText = R"(["nose","eye"])";
  static constexpr const char* bText = "[]";
};
// The outer groups have different lengths, two pairs and then one, so code that assumed a
// rectangular shape would not reproduce the text.
template <>
struct Sample<std::vector<std::vector<std::vector<int>>>> {
  static constexpr const char* name = "int[][][]";
  static std::vector<std::vector<std::vector<int>>> a() { return {{{10, 13}, {16, 30}}, {{33, 23}}}; }
  static std::vector<std::vector<std::vector<int>>> b() { return {{{1}}}; }
  static constexpr const char* aText = "[[[10,13],[16,30]],[[33,23]]]";
  static constexpr const char* bText = "[[[1]]]";
};
// The source lists "nose" before "ear", but the text has "ear" first, because the JSON library's
// default object type keeps its keys sorted. The empty list under "ear" must survive as [] and its
// key must not be dropped.
template <>
struct Sample<QV::ModelParamsIntListMap> {
  static constexpr const char* name = "map";
  static QV::ModelParamsIntListMap a() { return {{"nose", {1, 2}}, {"ear", {}}}; }
  static QV::ModelParamsIntListMap b() { return {{"eye", {3}}}; }
  static constexpr const char* aText = R"({"ear":[],"nose":[1,2]})";
  static constexpr const char* bText = R"({"eye":[3]})";
};

// Uniform handles on one parameter's accessors; values cross as their JSON encoding.
struct Probe {
  // Holds the key by value as a std::string, so comparing it with the row's char pointer compares
  // text and not addresses.
  std::string key;
  const char* type;
  // The size_t of these handles is the element index handed on to the accessor, which top-level
  // parameters ignore.
  std::function<bool(const ModelParamsReadAccess&, size_t)> defined;
  std::function<json(const ModelParamsReadAccess&, size_t)> get;
  // Passes Sample a as the caller's default. The result therefore tells whether that default, the
  // built-in one or a fall-back answered.
  std::function<json(const ModelParamsReadAccess&, size_t)> getOrSampleA;
  // The two setters give the tests a way to write any parameter without knowing its C++ type. This
  // is what lets one loop cover the whole table.
  std::function<void(ModelParamsWriteAccess&, size_t)> setSampleA;
  std::function<void(ModelParamsWriteAccess&, size_t)> setSampleB;
  const char* aText;
  const char* bText;
};

// The macro is expanded once for each row of the included table, right inside the initialiser
// list, so probes come out in table order. Token pasting names the accessors: for InputH the
// lambdas call InputH_defined, InputH_get, InputH_getOr and InputH_set. A row whose accessor is
// missing or has another signature fails to compile.
const std::vector<Probe>& probesGet() {
  static const std::vector<Probe> probes = {
#define QV_MODEL_PARAM(key, section, type, defaultValue, mandatory, fallback, overridable, listed)          \
  Probe{#key,                                                                                             \
        Sample<type>::name,                                                                               \
        [](const ModelParamsReadAccess& p, size_t i) { return p.key##_defined(i); },                      \
        [](const ModelParamsReadAccess& p, size_t i) { return json(p.key##_get(i)); },                    \
        [](const ModelParamsReadAccess& p, size_t i) { return json(p.key##_getOr(Sample<type>::a(), i)); }, \
        [](ModelParamsWriteAccess& p, size_t i) { p.key##_set(Sample<type>::a(), i); },                   \
        [](ModelParamsWriteAccess& p, size_t i) { p.key##_set(Sample<type>::b(), i); },                   \
        Sample<type>::aText,                                                                              \
        Sample<type>::bText},
#include "qv_model_parameters_table.h"
  };
  return probes;
}

// Finds the probe of a fall-back link by its name. A linear search is enough for a list this
// short.
const Probe& probeGet(const std::string& key) {
  for (const Probe& probe : probesGet())
    if (probe.key == key)
      return probe;
  // Reached when a row's chain names a key the table does not have. GoogleTest reports the
  // exception as a failure of the running test, with the bad name in the text.
  throw std::runtime_error("no parameter " + key);
}

// Builds the full message of a missing mandatory value. ModelPath gives "Incorrect JSON
// configuration: parameter 'ModelPath' in section 'MODEL_PARAMETERS[ 0 ]' is missing", while
// ConfigVersion has no section clause. The index is fixed at 0, so the read under test must use
// index 0 as well.
std::string missingText(const std::string& key, const std::string& section) {
  std::string text = "Incorrect JSON configuration: parameter '" + key + "'";
  if (!section.empty())
    text += " in section '" + section + "[ 0 ]'";
  return text + " is missing";
}

// Where an error is expected to be raised. Checking this next to the message catches an error with
// the right text that comes from the wrong check.
struct RaiseSite {
  const char* file;
  const char* function;  // as the location text names it
};
// A missing mandatory value is reported from the shared JSON helper and not from the accessor, so
// this one site serves each mandatory parameter, ConfigVersion inside the version check included.
const RaiseSite kMandatorySite{"qv_json_helpers.h", "QV::jsonGetMandatoryValue"};
// Only the end of the qualified name is given, unlike the other sites, because ModelParams is a
// class template and its name carries template arguments.
const RaiseSite kConstructorSite{"qv_model_parameters.cpp", "Variant>::ModelParams"};
const RaiseSite kVersionSite{"qv_model_parameters.cpp", "QV::ModelParamsReadAccess::versionCheck"};
const RaiseSite kShapeSite{"qv_model_parameters.cpp", "QV::ModelParamsReadAccess::modelShapeGet"};
// Compared with the head line as a whole, so the missing space after the bracket is part of the
// expectation.
const char* const kMissingHead = "[ERROR]Incorrect value of parameter";

// fn raises a framework error of the code with exactly the message, of severity Error, with its
// head line and raise site.
template <typename Fn>
void expectRaiseAt(Fn&& fn, QV::ErrorCode code, const std::string& head, const std::string& message,
                   const RaiseSite& site) {
  // Code and message are checked inside the helper. The returned record holds the remaining parts
  // of the error text for the checks below.
  const QVTest::RaisedError r = QVTest::expectRaise(fn, code, message);
  // Without a raised error the record has nothing to compare, and the checks below would only add
  // noise to the failure.
  if (!r.raised)
    return;
  // The full error text is streamed along, so a mismatch in one part shows the whole message.
  EXPECT_EQ(r.head, head) << r.text;
  EXPECT_EQ(r.severity, static_cast<int>(QV::ErrorSeverity::Error)) << r.text;
  EXPECT_TRUE(QVTest::locationIsIn(r, site.file, site.function));
}

// Brings a hand-written text into the form dump() produces: no spaces, and members in sorted
// order. Golden texts can therefore list their members in any order and still compare as strings,
// with number formatting included in the comparison.
std::string compact(const char* text) { return json::parse(text).dump(); }

}  // namespace

// Each parameter against its row: order and key, default or mandatory error, the caller's
// default, where a write lands and how it is encoded, definedness, and the fall-back chain.
TEST(ModelParamsTable, EveryParameterFollowsItsRow) {
  // Both lists are fetched before the loop and paired by index. Everything below relies on row n
  // and probe n describing the same parameter.
  const std::vector<ExpectedRow>& rows = expectedRowsGet();
  const std::vector<Probe>& probes = probesGet();
  // Fatal on purpose: the loop bound comes from rows but the body also indexes probes, so a
  // shorter probe list would be read past its end.
  ASSERT_EQ(probes.size(), rows.size());

  for (size_t n = 0; n < rows.size(); ++n) {
    const ExpectedRow& row = rows[n];
    const Probe& probe = probes[n];
    SCOPED_TRACE(row.key);
    // Also fatal, since after one shifted row the later comparisons would pair unrelated
    // parameters. The row number in the message counts from 1.
    ASSERT_EQ(probe.key, row.key) << "row " << n + 1;
    // Both sides are char pointers, so the string form of the check is needed to compare their
    // text and not their addresses.
    EXPECT_STREQ(probe.type, row.type);

    // Each row starts from its own empty collection, so nothing stored for one parameter can
    // answer for another.
    const Params empty("{}");
    EXPECT_FALSE(probe.defined(empty, 0));
    // A null default marks a mandatory row. Reading it from an empty collection has to raise,
    // where the other rows quietly return their default.
    if (row.defaultText == nullptr) {
      const std::string missing = missingText(row.key, row.section);
      expectRaiseAt([&] { probe.get(empty, 0); }, QV::ErrorCode::IncorrectParameter, kMissingHead, missing,
                    kMandatorySite);
      // The caller's default does not lift the mandatory rule.
      expectRaiseAt([&] { probe.getOrSampleA(empty, 0); }, QV::ErrorCode::IncorrectParameter, kMissingHead, missing,
                    kMandatorySite);
    } else {
      // Comparing the text and not the value also pins the JSON kind: a double default that came
      // back as the integer 0 would print 0 and not 0.0.
      EXPECT_EQ(probe.get(empty, 0).dump(), row.defaultText);
      // With a fall-back the chain answers, so the caller's default only shows without one.
      EXPECT_EQ(probe.getOrSampleA(empty, 0).dump(), row.chain.empty() ? probe.aText : row.defaultText);
    }

    // A write at index 1: the top level ignores the index, a section is padded with null.
    Params written("{}");
    // Index 1 and not 0, so that the write has to create the section, pad it and add the element
    // in a single call.
    probe.setSampleA(written, 1);
    EXPECT_TRUE(written.dirtyGet());
    const std::string stored = std::string("\"") + row.key + "\":" + probe.aText;
    // For InputH this gives {"PRE_PROCESS":[null,{"InputH":-7}]}, for ConfigVersion
    // {"ConfigVersion":-7}. The whole document is compared, so a write that left anything extra
    // behind would show.
    const std::string layout =
        *row.section ? "{\"" + std::string(row.section) + "\":[null,{" + stored + "}]}" : "{" + stored + "}";
    EXPECT_EQ(written.jsonGet().dump(), layout);
    EXPECT_TRUE(probe.defined(written, 1));
    // A top-level parameter answers for index 0 as well because its index is ignored. In a
    // section, element 0 is only the null padding and defines nothing.
    EXPECT_EQ(probe.defined(written, 0), !*row.section);
    EXPECT_EQ(probe.get(written, 1).dump(), probe.aText);

    // The same value again is no change; another value is.
    written.dirtySet(false);
    // The flag was lowered just before, so only this write could raise it again. Staying false
    // shows that the setter compares with the stored value before it marks a change.
    probe.setSampleA(written, 1);
    EXPECT_FALSE(written.dirtyGet());
    // Goes over a stored value and not into an empty place, which covers replacement as well as
    // creation.
    probe.setSampleB(written, 1);
    EXPECT_TRUE(written.dirtyGet());
    EXPECT_EQ(probe.get(written, 1).dump(), probe.bText);

    // Fall-back chain at index 1: the last link alone answers; a nearer link hides it; the
    // parameter's own value hides them all. Index 0 stays undefined throughout.
    if (!row.chain.empty()) {
      // A fresh collection, because the earlier one already holds the parameter's own value and
      // that would hide its chain.
      Params chained("{}");
      const Probe& last = probeGet(row.chain.back());
      // Only the last link is stored. For InputTensorLayout that is ModelFmt, which sits in
      // another section, so the lookup has to cross sections at the same index.
      last.setSampleA(chained, 1);
      EXPECT_TRUE(probe.defined(chained, 1));
      EXPECT_FALSE(probe.defined(chained, 0));
      // The parameter's own sample text can be expected from a value written through the link,
      // since each link in the rows has the same value type as the parameter that falls back on
      // it.
      EXPECT_EQ(probe.get(chained, 1).dump(), probe.aText);
      // The links were written at index 1 only, so index 0 finds nothing along the chain and ends
      // at the built-in default.
      EXPECT_EQ(probe.get(chained, 0).dump(), row.defaultText);
      if (row.chain.size() > 1) {
        // The nearer link gets the other sample so that the two can be told apart. For
        // InputScaleEn, InputImgNormEn holds true and InputNormEn now holds false, and the read
        // must give false.
        probeGet(row.chain.front()).setSampleB(chained, 1);
        EXPECT_EQ(probe.get(chained, 1).dump(), probe.bText);
      }
      probe.setSampleB(chained, 1);
      // The nearest link is set back to sample a after the parameter took sample b. Without this,
      // a two-link chain would have b in both places, and the read below could not tell which of
      // them answered.
      probeGet(row.chain.front()).setSampleA(chained, 1);
      EXPECT_EQ(probe.get(chained, 1).dump(), probe.bText);
      // Writing the parameter never touches its chain.
      EXPECT_EQ(last.get(chained, 1).dump(), probe.aText);
    }
  }
}

// The overridable set and the Python listing are columns of the same table: check them as sets
// against the rows, so a flag flipped in the table shows up here.
TEST(ModelParamsTable, FlagColumnsMatchTheRows) {
  // Filled by the macro expansion below, in table order.
  std::vector<std::string> overridable, listed, mandatory;
// The flag arguments are named differently from the vectors on purpose. Were the parameter called
// mandatory, the preprocessor would also replace the word in mandatory.push_back. The table is
// included in the function body here, so each row expands to three if statements.
#define QV_MODEL_PARAM(key, section, type, defaultValue, mandatoryFlag, fallback, overridableFlag, listedFlag) \
  if (QV::ModelParamsFlag::overridableFlag)                                                                     \
    overridable.push_back(#key);                                                                                \
  if (QV::ModelParamsFlag::listedFlag)                                                                          \
    listed.push_back(#key);                                                                                     \
  if (QV::ModelParamsFlag::mandatoryFlag)                                                                       \
    mandatory.push_back(#key);
#include "qv_model_parameters_table.h"

  // The same three lists taken from the independent rows. They are compared as ordered lists, so a
  // moved row fails as well as a flipped flag.
  std::vector<std::string> expectOverridable, expectListed, expectMandatory;
  for (const ExpectedRow& row : expectedRowsGet()) {
    if (row.overridable)
      expectOverridable.push_back(row.key);
    if (row.listed)
      expectListed.push_back(row.key);
    // The rows have no separate mandatory column: a missing default text stands for it, just as in
    // the table test.
    if (row.defaultText == nullptr)
      expectMandatory.push_back(row.key);
  }
  EXPECT_EQ(overridable, expectOverridable);
  // The fixed count guards against the same flag being changed in both the table and the rows. It
  // is 4 at the top level, 13 in DEVICE, 10 in PRE_PROCESS, 7 in MODEL_PARAMETERS and 12 in
  // POST_PROCESS.
  EXPECT_EQ(overridable.size(), 46u);
  EXPECT_EQ(listed, expectListed);
  EXPECT_EQ(listed.size(), 56u);
  // CloudModelName is the only one of the four that is also overridable. That is why the filled
  // collections further down contain it as an empty string, although reading it from an empty
  // collection raises.
  EXPECT_EQ(mandatory, (std::vector<std::string>{"ConfigVersion", "Checksum", "CloudModelName", "ModelPath"}));
}

// ---- construction ----

TEST(ModelParams, ConstructionFromText) {
  // Kept in a named string because the cases below store its c_str() pointer. It has to outlive
  // them.
  const std::string notObject =
      "Condition 'm_cfg.is_object() is true' is not met: m_cfg.is_object() is false. "
      "ModelParams must be initialized with string containing json object";
  // The code is kept as a plain number so that 0 can stand for an accepted text. It is cast to the
  // framework's code only when an error is expected.
  struct Case {
    const char* text;
    int code;             // 0: accepted
    const char* message;
  };
  // Valid JSON of another kind and text that is no JSON at all fail with different codes and head
  // lines. In the second group the parser's message comes through unchanged, including its column:
  // the stray x in "{} x" is reported at column 4.
  const Case cases[] = {
      {"{}", 0, ""},
      {R"( {"ConfigVersion": 5} )", 0, ""},
      {"[]", 33, notObject.c_str()},
      {"5", 33, notObject.c_str()},
      {"null", 33, notObject.c_str()},
      {R"("text")", 33, notObject.c_str()},
      // The parser's own text.
      {"", 21,
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"{", 21,
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - "
       "unexpected end of input; expected string literal"},
      {"{} x", 21,
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
       "invalid literal; last read: '{} x'; expected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The expectations inside run only when construction succeeds. They require an object and a
    // clean flag: loading from text does not count as a change.
    const auto construct = [&] {
      Params params(c.text);
      EXPECT_TRUE(params.jsonGet().is_object());
      EXPECT_FALSE(params.dirtyGet());
    };
    // The head line follows the code: a text that parses to something other than an object is a
    // failed condition, a text that does not parse is a parsing error.
    if (c.code == 0)
      EXPECT_NO_THROW(construct());
    else
      expectRaiseAt(construct, static_cast<QV::ErrorCode>(c.code),
                    c.code == 33 ? "[ERROR]Execution failed" : "[ERROR]Parsing error", c.message, kConstructorSite);
  }
  // The text form runs the same checks.
  QVTest::expectRaise([] { Params(std::string("[1]")); }, QV::ErrorCode::ExecutionFailed, notObject);
}

// A copy has its own document and its own change flag, a move takes the document and leaves null
// behind, and both start out clean whatever the flag of their source.
TEST(ModelParams, CopyAndMoveKeepTheirOwnJson) {
  Params source(R"({"PRE_PROCESS": [{"InputH": 3}]})");
  // Raises the source's flag first. Otherwise a clean copy would prove nothing about whether the
  // flag is carried over.
  source.InputH_set(4, 0);
  ASSERT_TRUE(source.dirtyGet());

  Params copy(source);
  EXPECT_FALSE(copy.dirtyGet());
  EXPECT_EQ(copy.jsonGet(), source.jsonGet());
  // The source must still read 4 afterwards, which a copy sharing its document with the source
  // would fail.
  copy.InputH_set(5, 0);
  EXPECT_EQ(source.InputH_get(0), 4);
  EXPECT_EQ(copy.InputH_get(0), 5);
  // Compares addresses, not contents: the call on the writing object and the one through the
  // read-only base must return the very same document.
  EXPECT_EQ(&copy.jsonGet(), &static_cast<const ModelParamsReadAccess&>(copy).jsonGet());

  Params moved(std::move(copy));
  // The moved-from object was dirty from the write of 5 above, so the flag is reset by a move as
  // it is by a copy.
  EXPECT_FALSE(moved.dirtyGet());
  EXPECT_EQ(moved.InputH_get(0), 5);
  EXPECT_TRUE(copy.jsonGet().is_null());  // NOLINT(bugprone-use-after-move): the source is left null
  // The new owner must be fully usable: this write lands in the element that came over with the
  // move and keeps InputH next to it.
  moved.InputW_set(6, 0);
  EXPECT_EQ(moved.jsonGet().dump(), R"({"PRE_PROCESS":[{"InputH":5,"InputW":6}]})");

  // The read-only collection of the plug-ins owns a copy of what it was given.
  json handed = json::parse(R"({"DEVICE": [{"DeviceType": "GPU"}]})");
  const QV::ModelParams<ModelParamsReadAccess, 0> readOnly(handed);
  // Changed after construction. A collection that kept a reference to the caller's JSON would now
  // read "NPU".
  handed["DEVICE"][0]["DeviceType"] = "NPU";
  EXPECT_EQ(readOnly.DeviceType_get(0), "GPU");

  // Taken over without the object check.
  const Params fromValue(json::array());
  // This is how a collection can hold something other than an object: the JSON form accepts the
  // array that the text form refuses.
  EXPECT_TRUE(fromValue.jsonGet().is_array());
  EXPECT_FALSE(fromValue.InputN_defined(0));
  // An array has no member called PRE_PROCESS, so the answer is the same as for a missing section,
  // which counts as 1.
  EXPECT_EQ(fromValue.sectionSizeGet("PRE_PROCESS"), 1u);
}

// ---- lookup, fall-backs and writes ----

TEST(ModelParams, LookupFollowsSectionAndIndex) {
  // A section that is an object rather than an array holds no parameters.
  const Params deviceObject(R"({"DEVICE": {"DeviceType": "GPU"}})");
  // Reading ignores the object form, while filling the defaults accepts the same form as element
  // 0. The two cases must not be confused when either is changed.
  EXPECT_FALSE(deviceObject.DeviceType_defined(0));
  EXPECT_EQ(deviceObject.DeviceType_get(0), "CPU");

  const Params inputs(R"({"PRE_PROCESS": [{}, {"InputH": 3}], "MODEL_PARAMETERS": [{"ModelInputH": 224}]})");
  EXPECT_TRUE(inputs.InputH_defined(0));  // through ModelInputH of model element 0
  // Input element 0 exists but is empty, so the read goes on to ModelInputH at the same index.
  EXPECT_EQ(inputs.InputH_get(0), 224);
  EXPECT_TRUE(inputs.InputH_defined(1));
  // Element 1 has its own value. It would not get 224 in any case, since the model section has
  // only element 0.
  EXPECT_EQ(inputs.InputH_get(1), 3);
  // Past the end of both sections. That is simply undefined and raises nothing.
  EXPECT_FALSE(inputs.InputH_defined(2));
  EXPECT_EQ(inputs.InputH_get(5), 0);  // model element 5 does not exist either
  // Only the low 32 bits count, as a signed number: -1 lies outside every section.
  EXPECT_FALSE(inputs.InputH_defined(static_cast<size_t>(-1)));
  // 0xFFFFFFFF has the same low 32 bits as the previous index, and taken as a signed number it is
  // again -1.
  EXPECT_FALSE(inputs.InputH_defined(0xFFFFFFFFu));
  // The low 32 bits of 0x100000001 are 1, so this reads input element 1 and gives its 3.
  EXPECT_TRUE(inputs.InputH_defined(0x100000001ull));
  EXPECT_EQ(inputs.InputH_get(0x100000001ull), 3);
  // The top level ignores the index.
  const Params top(R"({"ConfigVersion": 4})");
  // The indexes 3 and 7 differ on purpose, and both reach the one stored value.
  EXPECT_TRUE(top.ConfigVersion_defined(3));
  EXPECT_EQ(top.ConfigVersion_get(7), 4);

  // Fall-back chain across sections, as the model files write it.
  const Params layout(R"({"MODEL_PARAMETERS": [{"ModelFmt": "NCHW"}]})");
  // Neither InputTensorLayout nor InputFmt is stored, so the second link, ModelFmt, answers.
  EXPECT_EQ(layout.InputTensorLayout_get(0), "NCHW");
  EXPECT_TRUE(layout.InputTensorLayout_defined(0));
  EXPECT_FALSE(layout.InputTensorLayout_defined(1));
  const Params coeff(R"({"PRE_PROCESS": [{"InputImgNormCoeff": 0.5}]})");
  // InputNormCoeff, the nearer link, is missing, so InputImgNormCoeff from the same element is
  // used in place of the default 1/255.
  EXPECT_EQ(coeff.InputScaleCoeff_get(0), 0.5);

  // A value of another JSON kind is the JSON library's type error, not a framework error.
  const Params wrongKind(R"({"PRE_PROCESS": [{"InputH": "224", "InputType": 5}], "POST_PROCESS": [{"UseRegularNMS": 1}]})");
  // The message names the parameter, its section and the element, followed by the wanted and the
  // found kind. The library's error type and its number 302 are kept, so callers that catch
  // json::type_error go on working.
  QVTest::expectRaise<json::type_error>(
      [&] { wrongKind.InputH_get(0); },
      "[json.exception.type_error.302] parameter 'InputH' in section 'PRE_PROCESS[ 0 ]': type must be number, but is "
      "string");
  QVTest::expectRaise<json::type_error>(
      [&] { wrongKind.InputType_get(0); },
      "[json.exception.type_error.302] parameter 'InputType' in section 'PRE_PROCESS[ 0 ]': type must be string, but "
      "is number");
  // The rule is one-sided: the number 1 is refused as a boolean, whereas the boolean true below
  // reads as the integer 1.
  QVTest::expectRaise<json::type_error>(
      [&] { wrongKind.UseRegularNMS_get(0); },
      "[json.exception.type_error.302] parameter 'UseRegularNMS' in section 'POST_PROCESS[ 0 ]': type must be boolean, "
      "but is number");
  // Numbers and booleans read as any number type; a floating value is truncated.
  const Params numbers(R"({"PRE_PROCESS": [{"InputH": 3.7, "InputW": true}]})");
  // Truncation cuts off the fraction, so 3.7 gives 3 and not 4.
  EXPECT_EQ(numbers.InputH_get(0), 3);
  EXPECT_EQ(numbers.InputW_get(0), 1);

  // Null is stored, so defined; only JSON-valued parameters can read it.
  const Params nulls(R"({"DEVICE": [{"DeviceType": null, "ExtraDeviceParams": null}]})");
  // A stored null is not the same as a missing member: it stops the lookup, so the default "CPU"
  // is not used and the read fails on the kind.
  EXPECT_TRUE(nulls.DeviceType_defined(0));
  QVTest::expectRaise<json::type_error>(
      [&] { nulls.DeviceType_get(0); },
      "[json.exception.type_error.302] parameter 'DeviceType' in section 'DEVICE[ 0 ]': type must be string, but is "
      "null");
  // A JSON-valued parameter takes null as a value like any other and does not replace it with its
  // default {}.
  EXPECT_TRUE(nulls.ExtraDeviceParams_get(0).is_null());

  // The direct cores, as the post-processors call them for their own keys.
  const Params post(R"({"POST_PROCESS": [{"XScale": 2.0}]})");
  // A stored value wins over the default passed in, while YScale in the next check is not stored
  // and gives that default back.
  EXPECT_EQ(post.paramGet<double>("POST_PROCESS", "XScale", false, 1.0, 0), 2.0);
  EXPECT_EQ(post.paramGet<double>("POST_PROCESS", "YScale", false, 1.0, 0), 1.0);
  // The last argument is the getter to ask when the key is absent. Stride is not stored either, so
  // its own default 16 answers and the 9 passed here goes unused.
  EXPECT_EQ(post.paramGet<int>("POST_PROCESS", "Anything", false, 9, 0, &ModelParamsReadAccess::Stride_get), 16);
  // "Other" is not stored, but the given check finds XScale, so the answer is true. Without that
  // check, in the next line, the same key is absent.
  EXPECT_TRUE(post.paramExist("POST_PROCESS", "Other", 0, &ModelParamsReadAccess::XScale_defined));
  EXPECT_FALSE(post.paramExist("POST_PROCESS", "Other", 0));
}

TEST(ModelParams, WritesCreateWhatIsMissingAndTrackChanges) {
  Params params("{}");
  // Writing at index 2 creates the section and fills the places 0 and 1 with null, which keeps the
  // written element at the requested position.
  params.InputN_set(224, 2);
  EXPECT_EQ(params.jsonGet().dump(), R"({"PRE_PROCESS":[null,null,{"InputN":224}]})");
  EXPECT_TRUE(params.dirtyGet());
  params.dirtySet(false);
  // An identical write leaves the flag down, so callers can set values freely and still rely on
  // the flag to tell whether something changed.
  params.InputN_set(224, 2);
  EXPECT_FALSE(params.dirtyGet());
  // Element 0 is null: writing there turns it into an object.
  params.InputH_set(1, 0);
  EXPECT_EQ(params.jsonGet()["PRE_PROCESS"][0].dump(), R"({"InputH":1})");

  Params mask("{}");
  mask.DeviceMask_set(~size_t(0), 0);
  EXPECT_EQ(mask.jsonGet().dump(), R"({"DEVICE":[{"DeviceMask":18446744073709551615}]})");
  // The text alone does not settle the encoding for later readers, so the stored kind is checked
  // too. It must be the unsigned integer kind, which holds the full 64 bits.
  EXPECT_TRUE(mask.jsonGet()["DEVICE"][0]["DeviceMask"].is_number_unsigned());

  // A stored number compares after conversion to the parameter's type.
  Params truncated(R"({"PRE_PROCESS": [{"InputH": 3.7}]})");
  truncated.InputH_set(3, 0);
  EXPECT_FALSE(truncated.dirtyGet());
  // The stored 3.7 reads as 3, which equals the value being set, so nothing is written and the
  // fraction stays in the document.
  EXPECT_EQ(truncated.jsonGet()["PRE_PROCESS"][0]["InputH"].dump(), "3.7");
  // Single precision compares after rounding: the stored widened value equals the float.
  Params single(R"({"MODEL_PARAMETERS": [{"LLMTopP": 0.949999988079071}]})");
  // 0.95f widened is 0.949999988079071, the text stored above. Comparing in double against 0.95
  // would see a difference and mark a change that is none.
  single.LLMTopP_set(0.95f, 0);
  EXPECT_FALSE(single.dirtyGet());
  // NaN has no JSON form (it would be stored as null, which no reader takes): a write of it is
  // refused, and nothing changes.
  Params nan("{}");
  EXPECT_THROW(nan.OutputConfThreshold_set(std::nan(""), 0), QVException);
  EXPECT_FALSE(nan.dirtyGet());
  // The document is still empty, so the refusal comes before the section would have been created.
  EXPECT_EQ(nan.jsonGet().dump(), "{}");
  // JSON values compare as JSON.
  Params extra(R"({"DEVICE": [{"ExtraDeviceParams": {"a": [1, 2]}}]})");
  extra.ExtraDeviceParams_set(json::parse(R"({"a": [1, 2]})"), 0);
  EXPECT_FALSE(extra.dirtyGet());

  // A stored value of another kind: type error, nothing written.
  Params wrongKind(R"({"PRE_PROCESS": [{"InputH": "224"}]})");
  // The setter reads the old value in order to compare, and that read fails on the string. Unlike
  // the getter's message, this one does not name the parameter.
  QVTest::expectRaise<json::type_error>([&] { wrongKind.InputH_set(224, 0); },
                                        "[json.exception.type_error.302] type must be number, but is string");
  EXPECT_EQ(wrongKind.jsonGet().dump(), R"({"PRE_PROCESS":[{"InputH":"224"}]})");
  EXPECT_FALSE(wrongKind.dirtyGet());
  // A section that is an object takes no index; an element that is a number takes no key, and
  // the padding made before that failure stays.
  Params objectSection(R"({"DEVICE": {"DeviceType": "GPU"}})");
  // The write indexes the section by number, which the JSON library refuses for an object. The
  // reader treats the same document as having no value instead.
  QVTest::expectRaise<json::type_error>(
      [&] { objectSection.DeviceType_set("CPU", 0); },
      "[json.exception.type_error.305] cannot use operator[] with a numeric argument with object");
  Params numberElement(R"({"PRE_PROCESS": [7]})");
  // Element 0 exists, so indexing succeeds, and the failure comes one step later, when the key is
  // looked up in the number 7.
  QVTest::expectRaise<json::type_error>(
      [&] { numberElement.InputH_set(1, 0); },
      "[json.exception.type_error.305] cannot use operator[] with a string argument with number");
  EXPECT_FALSE(numberElement.dirtyGet());

  // Setters chain.
  Params chained("{}");
  // Each setter returns the collection itself. The top-level one can be called without an index,
  // while ModelPath gets its element explicitly.
  chained.ConfigVersion_set(13).ModelPath_set("m.onnx", 0);
  EXPECT_EQ(chained.jsonGet().dump(), R"({"ConfigVersion":13,"MODEL_PARAMETERS":[{"ModelPath":"m.onnx"}]})");
}

// A missing section and a section without elements differ: the first counts as one element, the
// second as none. The merge relies on this to write into a collection that has no PRE_PROCESS yet.
TEST(ModelParams, SectionSize) {
  struct Case {
    const char* text;
    const char* section;
    size_t size;
  };
  // Anything stored reports its JSON size: null 0, a number 1, an array its elements, an object
  // its members, hence 3 for a, b and c. The empty section name means the top level and gives 1
  // even though DEVICE has two elements.
  const Case cases[] = {
      {"{}", "DEVICE", 1},
      {R"({"DEVICE": null})", "DEVICE", 0},
      {R"({"DEVICE": []})", "DEVICE", 0},
      {R"({"DEVICE": [{}, {}]})", "DEVICE", 2},
      {R"({"DEVICE": 7})", "DEVICE", 1},
      {R"({"DEVICE": {"a": 1, "b": 2, "c": 3}})", "DEVICE", 3},
      {R"({"DEVICE": [{}, {}]})", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.section);
    EXPECT_EQ(Params(c.text).sectionSizeGet(c.section), c.size);
  }
}

// ---- defaults filling and merging ----

namespace {

// The filled values of one element of each section.
const char* const kDeviceFilled =
    R"("DeviceMask":18446744073709551615,"DeviceTimeout_ms":-1.0,"DeviceType":"CPU","EagerBatchSize":8,)"
    R"("ExtraDeviceParams":{},"FrameQueueDepth":8,"RuntimeAgent":"K7R","SimulateAbort":false,"SimulateFail":0,)"
    R"("SimulateParams":false,"SimulatePreprocessor":false,"SimulateTime_ms":0.0,"ThreadPackSize":2)";
// Like the other fragments this has no surrounding braces, so a case can add members of its own.
// Its members are the overridable parameters of the section only, which is why ModelPath is added
// separately where it is needed.
const char* const kModelFilled =
    R"("CompilerOptions":{},"LLMContextSize":4096,"LLMMaxNewTokens":100,"LLMMinP":0.05000000074505806,)"
    R"("LLMTemperature":0.800000011920929,"LLMTopK":40,"LLMTopP":0.949999988079071)";
// The text has to be valid JSON once braces are put around it. The order inside does not matter,
// since the golden texts are normalised before the comparison.
const char* const kPostFilled =
    R"("InferenceResultsType":"","MaxClassesPerDetection":1,"MaxDetections":100,"MaxDetectionsPerClass":100,)"
    R"("OutputConfThreshold":0.3,"OutputNMSThreshold":0.6,"OutputPostprocessType":"None","OutputTopK":0,)"
    R"("PoseThreshold":0.8,"PythonFile":"","SigmoidOnCLS":false,"UseRegularNMS":true)";

// Only the two values that vary between the cases are arguments, and both are given as JSON text,
// so a string needs its inner quotes. InputN follows ModelInputN, and InputRawDataType follows
// InputImgRawDataType.
std::string preFilled(const std::string& inputN, const std::string& rawDataType = "\"QV_UINT8\"") {
  return R"("InputC":0,"InputColorSpace":"RGB","InputH":0,"InputImgFmt":"JPEG","InputImgRawDataType":"QV_UINT8",)"
         R"("InputImgRotation":0,"InputN":)" +
         inputN + R"(,"InputRawDataType":)" + rawDataType + R"(,"InputShape":[],"InputW":0)";
}

// Replaces the first occurrence only. If the searched text is absent, the input comes back
// unchanged and the golden comparison then shows the difference.
std::string textReplace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

}  // namespace

// Filling returns a new document in which the overridable parameters are written out with the
// value a read would give. The collection itself is constant here and must come out as it went in.
TEST(ModelParams, DefaultsFillGolden) {
  // Strings and not char pointers, because several of the golden texts are put together from the
  // fragments above and need an owner.
  struct Case {
    const char* name;
    std::string input;
    std::string golden;
  };
  // Missing sections appear as empty arrays, with no element invented. In the per-input case
  // element 0 gets InputN 3 from ModelInputN and raw type QV_INT8 from InputImgRawDataType, while
  // the null element 1 becomes an object with InputN 0, as there is no model element 1. A section
  // that is a number or null stays as it is.
  const Case cases[] = {
      {"empty collection", "{}",
       R"({"CloudModelName":"","CloudToken":"","CloudURL":"","DEVICE":[],"MODEL_PARAMETERS":[],"MeasureTime":false,"POST_PROCESS":[],"PRE_PROCESS":[]})"},
      {"one element per section",
       R"({"ConfigVersion":13,"DEVICE":[{}],"PRE_PROCESS":[{}],"MODEL_PARAMETERS":[{"ModelPath":"a.onnx"}],"POST_PROCESS":[{}]})",
       std::string(R"({"CloudModelName":"","CloudToken":"","CloudURL":"","ConfigVersion":13,"DEVICE":[{)") +
           kDeviceFilled + R"(}],"MODEL_PARAMETERS":[{)" + kModelFilled +
           R"(,"ModelPath":"a.onnx"}],"MeasureTime":false,"POST_PROCESS":[{)" + kPostFilled + R"(}],"PRE_PROCESS":[{)" +
           preFilled("0") + "}]}"},
      {"section as an object is filled as element 0", R"({"DEVICE":{"DeviceType":"GPU"}})",
       R"({"CloudModelName":"","CloudToken":"","CloudURL":"","DEVICE":{)" +
           textReplace(kDeviceFilled, R"("DeviceType":"CPU")", R"("DeviceType":"GPU")") +
           R"(},"MODEL_PARAMETERS":[],"MeasureTime":false,"POST_PROCESS":[],"PRE_PROCESS":[]})"},
      {"per-input fall-backs at their own index; stored values and other members untouched",
       R"({"CloudModelName":"zoo/m","Custom":[1],"PRE_PROCESS":[{"InputImgRawDataType":"QV_INT8","InputType":"Tensor"},null],)"
       R"("MODEL_PARAMETERS":[{"ModelInputN":3}]})",
       R"({"CloudModelName":"zoo/m","CloudToken":"","CloudURL":"","Custom":[1],"DEVICE":[],"MODEL_PARAMETERS":[{)" +
           std::string(kModelFilled) + R"(,"ModelInputN":3}],"MeasureTime":false,"POST_PROCESS":[],"PRE_PROCESS":[{)" +
           textReplace(preFilled("3", "\"QV_INT8\""), R"("InputImgRawDataType":"QV_UINT8")",
                       R"("InputImgRawDataType":"QV_INT8")") +
           R"(,"InputType":"Tensor"},{)" + preFilled("0") + "}]}"},
      {"sections of other kinds are left alone", R"({"DEVICE":7,"POST_PROCESS":null,"PRE_PROCESS":[]})",
       R"({"CloudModelName":"","CloudToken":"","CloudURL":"","DEVICE":7,"MODEL_PARAMETERS":[],"MeasureTime":false,"POST_PROCESS":null,"PRE_PROCESS":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Params params(c.input);
    // Taken before the call, to show afterwards that the fill worked on a copy.
    const std::string before = params.jsonGet().dump();
    EXPECT_EQ(params.defaultsFill().dump(), compact(c.golden.c_str()));
    EXPECT_EQ(params.jsonGet().dump(), before);
    EXPECT_FALSE(params.dirtyGet());
  }

  // Non-overridable parameters are never written.
  const json filled = Params(R"({"PRE_PROCESS":[{}],"POST_PROCESS":[{}],"MODEL_PARAMETERS":[{}]})").defaultsFill();
  // InputType has a default, "Image", but is not overridable, so having a default alone does not
  // get a parameter written.
  EXPECT_FALSE(filled["PRE_PROCESS"][0].contains("InputType"));
  // ModelPath is mandatory and not overridable, so the fill neither writes it nor raises because
  // it is missing.
  EXPECT_FALSE(filled["MODEL_PARAMETERS"][0].contains("ModelPath"));
  EXPECT_FALSE(filled["POST_PROCESS"][0].contains("OutputNumClasses"));
  EXPECT_FALSE(filled.contains("ConfigVersion"));

  // An element that is neither an object nor null cannot take a member.
  QVTest::expectRaise<json::type_error>(
      [&] { Params(R"({"DEVICE":[5]})").defaultsFill(); },
      "[json.exception.type_error.305] cannot use operator[] with a string argument with number");
}

// Overridable parameters that the other collection defines at index 0 are written into the target
// with the ordinary setters, which is why an equal value leaves the target clean. PRE_PROCESS
// parameters go through the inputs both sides have, those of other sections only to element 0.
TEST(ModelParams, MergeGolden) {
  struct Case {
    const char* name;
    const char* target;
    const char* other;
    const char* golden;
    // Expected flag of the target after the merge. Parsing left it false, so a true can only come
    // from the merge itself.
    bool dirty;
  };
  // Definedness is asked at index 0 only, and then each shared input is read from the other side,
  // defaults included. So InputW 640 at input 0 makes the empty input 1 deliver 0 and overwrite
  // the target's 20, whereas InputN 4 stored only at input 1 does not travel. ModelInputH is not
  // copied, but InputH reads it through its fall-back and arrives as 224.
  const Case cases[] = {
      {"empty other changes nothing", R"({"POST_PROCESS":[{"OutputConfThreshold":0.3}]})", "{}",
       R"({"POST_PROCESS":[{"OutputConfThreshold":0.3}]})", false},
      {"a different value is written", R"({"POST_PROCESS":[{"OutputConfThreshold":0.3}]})",
       R"({"POST_PROCESS":[{"OutputConfThreshold":0.5}]})", R"({"POST_PROCESS":[{"OutputConfThreshold":0.5}]})", true},
      {"the same value is no change", R"({"POST_PROCESS":[{"OutputConfThreshold":0.3}]})",
       R"({"POST_PROCESS":[{"OutputConfThreshold":0.3}]})", R"({"POST_PROCESS":[{"OutputConfThreshold":0.3}]})", false},
      {"per-input: the other's default fills inputs it does not store",
       R"({"PRE_PROCESS":[{"InputW":10},{"InputW":20}]})", R"({"PRE_PROCESS":[{"InputW":640},{}]})",
       R"({"PRE_PROCESS":[{"InputW":640},{"InputW":0}]})", true},
      {"per-input: only the inputs both have; this one longer",
       R"({"PRE_PROCESS":[{"InputColorSpace":"RGB"},{"InputColorSpace":"RGB"},{"InputColorSpace":"RGB"}]})",
       R"({"PRE_PROCESS":[{"InputColorSpace":"BGR"},{"InputColorSpace":"GRAY"}]})",
       R"({"PRE_PROCESS":[{"InputColorSpace":"BGR"},{"InputColorSpace":"GRAY"},{"InputColorSpace":"RGB"}]})", true},
      {"per-input: only the inputs both have; the other longer", R"({"PRE_PROCESS":[{}]})",
       R"({"PRE_PROCESS":[{"InputImgRotation":90},{"InputImgRotation":180},{"InputImgRotation":270}]})",
       R"({"PRE_PROCESS":[{"InputImgRotation":90}]})", true},
      {"per-input: definedness counts the fall-back, at index 0 only", "{}",
       R"({"MODEL_PARAMETERS":[{"ModelInputH":224}]})", R"({"PRE_PROCESS":[{"InputH":224}]})", true},
      {"per-input: a fall-back inside the section travels as the parameter", R"({"PRE_PROCESS":[{},{}]})",
       R"({"PRE_PROCESS":[{"InputImgRawDataType":"QV_INT8"},{"InputRawDataType":"QV_FLT"}]})",
       R"({"PRE_PROCESS":[{"InputImgRawDataType":"QV_INT8","InputRawDataType":"QV_INT8"},)"
       R"({"InputImgRawDataType":"QV_UINT8","InputRawDataType":"QV_FLT"}]})",
       true},
      {"per-input: not defined at index 0 means not merged at all", R"({"PRE_PROCESS":[{},{}]})",
       R"({"PRE_PROCESS":[{},{"InputN":4}]})", R"({"PRE_PROCESS":[{},{}]})", false},
      {"other sections: element 0 only", R"({"DEVICE":[{},{}]})",
       R"({"DEVICE":[{"DeviceType":"GPU","DeviceMask":3},{"DeviceType":"NPU"}]})",
       R"({"DEVICE":[{"DeviceMask":3,"DeviceType":"GPU"},{}]})", true},
      {"top level and JSON values travel", R"({"CloudModelName":"a/b/c"})",
       R"({"CloudModelName":"x/y/z","CloudToken":"t","MODEL_PARAMETERS":[{"CompilerOptions":{"o":[1]}}]})",
       R"({"CloudModelName":"x/y/z","CloudToken":"t","MODEL_PARAMETERS":[{"CompilerOptions":{"o":[1]}}]})", true},
      {"single precision travels widened", "{}", R"({"MODEL_PARAMETERS":[{"LLMTopP":0.95}]})",
       R"({"MODEL_PARAMETERS":[{"LLMTopP":0.949999988079071}]})", true},
      {"fixed parameters never travel", R"({"ConfigVersion":13})",
       R"({"ConfigVersion":2,"Checksum":"c","MODEL_PARAMETERS":[{"ModelPath":"o.onnx","ModelInputH":5}],)"
       R"("POST_PROCESS":[{"LabelsPath":"l.json","OutputNumClasses":3}],"PRE_PROCESS":[{"InputType":"Audio"}],"Custom":1})",
       R"({"ConfigVersion":13,"PRE_PROCESS":[{"InputH":5}]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params target(c.target);
    const Params other(c.other);
    target.merge(other);
    // The golden text is normalised, the target is dumped as it is, so only the content has to
    // agree.
    EXPECT_EQ(target.jsonGet().dump(), compact(c.golden));
    EXPECT_EQ(target.dirtyGet(), c.dirty);
    // The source must stay as it was, fall-backs and defaults read from it included.
    EXPECT_EQ(other.jsonGet().dump(), compact(c.other));
  }

  // A target section that cannot take an index stops the merge at that parameter, with the
  // earlier ones written.
  Params blocked(R"({"DEVICE":{"x":1}})");
  QVTest::expectRaise<json::type_error>(
      [&] { blocked.merge(Params(R"({"MeasureTime":true,"DEVICE":[{"DeviceType":"GPU"}]})")); },
      "[json.exception.type_error.305] cannot use operator[] with a numeric argument with object");
  // MeasureTime stands before the DEVICE rows in the table, so it was already written when
  // DeviceType failed. The merge does not roll back, and a caller that catches the error holds a
  // partly merged collection.
  EXPECT_EQ(blocked.jsonGet().dump(), R"({"DEVICE":{"x":1},"MeasureTime":true})");
}

// ---- version, shape and name ----

TEST(ModelParams, VersionCheck) {
  // Suffixes only: the cases put the version and the model name in front.
  const std::string tooOld =
      " model parameter collection is TOO OLD and is not supported by the current version of Quorvan framework "
      "software. The model version should be at least 1. Please upgrade your model zoo";
  // The supported version, 13, is spelled out here and in the boundary cases below, so raising it
  // in the framework means updating both.
  const std::string newer =
      " model parameter collection is NEWER than the current version 13 of Quorvan framework software. Please "
      "upgrade your installation of Quorvan framework software";
  struct Case {
    const char* text;
    std::string message;
  };
  // The accepted range is 1 to 13 inclusive, tested on both sides of each end. The number is
  // truncated first: 13.9 counts as 13 and passes, 0.5 counts as 0 and is refused. The name drops
  // the directory and the last extension only, so a.b.c gives a.b, and without a path it becomes
  // 'unknown'.
  const Case cases[] = {
      {R"({"ConfigVersion":0,"MODEL_PARAMETERS":[{"ModelPath":"zoo/face_det.onnx"}]})",
       "The version 0 of 'face_det'" + tooOld},
      {R"({"ConfigVersion":-3,"MODEL_PARAMETERS":[{"ModelPath":"a.b.c"}]})", "The version -3 of 'a.b'" + tooOld},
      {R"({"ConfigVersion":14})", "The version 14 of 'unknown'" + newer},
      {R"({"ConfigVersion":1})", ""},
      {R"({"ConfigVersion":13})", ""},
      {R"({"ConfigVersion":13.9})", ""},  // truncated towards zero
      {R"({"ConfigVersion":0.5})", "The version 0 of 'unknown'" + tooOld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Params params(c.text);
    // With false the problem comes back as text, and an empty text means the version is supported.
    EXPECT_EQ(params.versionCheck(false), c.message);
    if (c.message.empty()) {
      // A supported version must not raise even when raising is asked for.
      EXPECT_EQ(params.versionCheck(true), "");
      continue;
    }
    // The same message that was returned above now travels in the error, so both modes tell the
    // user the same thing.
    expectRaiseAt([&] { params.versionCheck(true); }, QV::ErrorCode::VersionNotSupported,
                  "[ERROR]Version is not supported", c.message, kVersionSite);
  }

  // Without ConfigVersion it raises whatever raise says.
  for (bool raise : {false, true}) {
    // The argument governs only an unsupported version. A missing one is an error of the
    // collection itself and comes from the mandatory read.
    expectRaiseAt([&] { Params("{}").versionCheck(raise); }, QV::ErrorCode::IncorrectParameter, kMissingHead,
                  missingText("ConfigVersion", ""), kMandatorySite);
  }
  QVTest::expectRaise<json::type_error>(
      [&] { Params(R"({"ConfigVersion":"13"})").versionCheck(false); },
      "[json.exception.type_error.302] parameter 'ConfigVersion': type must be number, but is string");
  // Version 13 is supported, and still the wrong kind of ModelPath raises. The model name is
  // therefore read whatever the version turns out to be.
  QVTest::expectRaise<json::type_error>(
      [&] { Params(R"({"ConfigVersion":13,"MODEL_PARAMETERS":[{"ModelPath":1}]})").versionCheck(false); },
      "[json.exception.type_error.302] parameter 'ModelPath' in section 'MODEL_PARAMETERS[ 0 ]': type must be string, "
      "but is number");
}

// A non-empty InputShape is used as it stands. Otherwise the shape is built from InputN, InputH,
// InputW and InputC, in that order. Rank 0 asks for no particular length.
TEST(ModelParams, ModelShape) {
  using Shape = std::vector<size_t>;
  // Has no InputN, which makes the treatment of a missing dimension visible in the four cases that
  // use it.
  const char* const hwc = R"({"PRE_PROCESS":[{"InputH":224,"InputW":224,"InputC":3}]})";
  struct Case {
    const char* text;
    size_t idx;
    size_t rank;
    Shape shape;
  };
  // With a rank, a dimension that is absent or not positive becomes 1, and the list is cut or
  // padded with 1 to the length: H 224, W 224, C 3 gives {1,224} for rank 2 and {1,224,224,3,1,1}
  // for rank 6. With rank 0 such dimensions are left out, so -4, 0, 2 gives {2}. Fall-backs keep
  // their index: input 1 does not see the ModelInputN of model element 0.
  const Case cases[] = {
      {R"({"PRE_PROCESS":[{"InputShape":[1,3,224,224],"InputH":5}]})", 0, 4, {1, 3, 224, 224}},
      {R"({"PRE_PROCESS":[{"InputShape":[1,3,224,224]}]})", 0, 0, {1, 3, 224, 224}},
      {hwc, 0, 4, {1, 224, 224, 3}},
      {hwc, 0, 0, {224, 224, 3}},
      {hwc, 0, 2, {1, 224}},
      {hwc, 0, 6, {1, 224, 224, 3, 1, 1}},
      {R"({"PRE_PROCESS":[{"InputShape":[],"InputH":7}]})", 0, 0, {7}},  // empty counts as absent
      {R"({"PRE_PROCESS":[{"InputH":-4,"InputW":0,"InputC":2}]})", 0, 0, {2}},
      {R"({"PRE_PROCESS":[{"InputH":-4,"InputW":0,"InputC":2}]})", 0, 4, {1, 1, 1, 2}},
      {R"({"MODEL_PARAMETERS":[{"ModelInputN":8,"ModelInputW":16}]})", 0, 0, {8, 16}},
      {R"({"PRE_PROCESS":[{},{"InputW":5}],"MODEL_PARAMETERS":[{"ModelInputN":8}]})", 1, 0, {5}},
      {"{}", 0, 0, {}},
      {"{}", 0, 3, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    // Several cases share a text, so the index and the rank are needed in the trace to tell them
    // apart.
    SCOPED_TRACE(std::string(c.text) + " idx " + std::to_string(c.idx) + " rank " + std::to_string(c.rank));
    EXPECT_EQ(Params(c.text).modelShapeGet(c.idx, c.rank), c.shape);
  }

  expectRaiseAt([] { Params(R"({"PRE_PROCESS":[{},{"InputShape":[1,3,224,224]}]})").modelShapeGet(1, 3); },
                QV::ErrorCode::IncorrectParameter, "[ERROR]Incorrect value of parameter",
                "The input shape parameter InputShape for input #1 must have 3 elements, while it has 4", kShapeSite);
  // A dimension of the wrong kind is not treated as absent: the type error of the read passes
  // through with the parameter named.
  QVTest::expectRaise<json::type_error>(
      [&] { Params(R"({"PRE_PROCESS":[{"InputW":"224"}]})").modelShapeGet(0, 2); },
      "[json.exception.type_error.302] parameter 'InputW' in section 'PRE_PROCESS[ 0 ]': type must be number, but is "
      "string");
}

// The cloud name comes first and is kept whole, slashes included. An empty or missing one gives
// way to the file name of ModelPath without directory and extension.
TEST(ModelParams, ModelName) {
  struct Case {
    const char* text;
    const char* name;
  };
  // A value of the wrong kind yields an empty name and no error, unlike in the version check. With
  // CloudModelName 5 the result is empty and not "x", so a bad cloud name does not lead on to the
  // path.
  const Case cases[] = {
      {R"({"CloudModelName":"org/zoo/yolo","MODEL_PARAMETERS":[{"ModelPath":"m/x.hef"}]})", "org/zoo/yolo"},
      {R"({"CloudModelName":"","MODEL_PARAMETERS":[{"ModelPath":"m/x.hef"}]})", "x"},
      {R"({"MODEL_PARAMETERS":[{"ModelPath":"models/yolo_v5s.onnx"}]})", "yolo_v5s"},
      {R"({"MODEL_PARAMETERS":[{"ModelPath":""}]})", ""},
      {"{}", ""},
      {R"({"CloudModelName":5,"MODEL_PARAMETERS":[{"ModelPath":"m/x.hef"}]})", ""},
      {R"({"MODEL_PARAMETERS":[{"ModelPath":[1]}]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Params(c.text).modelNameGet(), c.name);
  }
}

// A number that does not fit the parameter's integer type must be refused, since converting it
// would wrap or be undefined. The message quotes the stored value, and for a list or a map the
// whole of it.
TEST(ModelParams, IntegerValuesOutOfTheirTypesRangeAreRefusedOnRead) {
  struct Case {
    const char* text;
    // Calls the getter of the parameter concerned. In the accepted cases it also holds the check
    // on the value, so the loop needs no knowledge of types.
    std::function<void(const Params&)> read;
    std::string refusal;  // empty: read without error
  };
  // The int limits are tested one step outside, 2147483648 and -2147483649, and at the lower end
  // itself. A single bad element refuses the whole list or map. -1 is refused for OutputTopK and
  // in InputShape, but for DeviceMask it is accepted and reads as all 64 bits set. Integral floats
  // such as 2.0 convert without complaint.
  const Case cases[] = {
      {R"({"ConfigVersion": 1e26})", [](const Params& p) { p.ConfigVersion_get(0); },
       "parameter 'ConfigVersion' has value 1e+26, which is out of its range"},
      {R"({"ConfigVersion": 2147483648})", [](const Params& p) { p.ConfigVersion_get(0); },
       "parameter 'ConfigVersion' has value 2147483648, which is out of its range"},
      {R"({"ConfigVersion": -2147483649})", [](const Params& p) { p.ConfigVersion_get(0); },
       "parameter 'ConfigVersion' has value -2147483649, which is out of its range"},
      {R"({"DEVICE": [{"DeviceMask": 1e30}]})", [](const Params& p) { p.DeviceMask_get(0); },
       "parameter 'DeviceMask' in section 'DEVICE[ 0 ]' has value 1e+30, which is out of its range"},
      {R"({"POST_PROCESS": [{}, {"OutputTopK": -1}]})", [](const Params& p) { p.OutputTopK_get(1); },
       "parameter 'OutputTopK' in section 'POST_PROCESS[ 1 ]' has value -1, which is out of its range"},
      {R"({"PRE_PROCESS": [{"InputShape": [-1, 2]}]})", [](const Params& p) { p.InputShape_get(0); },
       "parameter 'InputShape' in section 'PRE_PROCESS[ 0 ]' has value [-1,2], which is out of its range"},
      {R"({"POST_PROCESS": [{"Connections": {"a": [1, 3e10]}}]})", [](const Params& p) { p.Connections_get(0); },
       "parameter 'Connections' in section 'POST_PROCESS[ 0 ]' has value {\"a\":[1,30000000000.0]}, which is out of "
       "its range"},
      // Within range, integral floats included, and the device mask's -1 for every device.
      {R"({"ConfigVersion": 13.0})", [](const Params& p) { EXPECT_EQ(p.ConfigVersion_get(0), 13); }, ""},
      {R"({"ConfigVersion": -2147483648})",
       [](const Params& p) { EXPECT_EQ(p.ConfigVersion_get(0), std::numeric_limits<int>::min()); }, ""},
      {R"({"DEVICE": [{"DeviceMask": -1}]})", [](const Params& p) { EXPECT_EQ(p.DeviceMask_get(0), ~size_t(0)); }, ""},
      {R"({"DEVICE": [{"DeviceMask": 18446744073709551615}]})",
       [](const Params& p) { EXPECT_EQ(p.DeviceMask_get(0), ~size_t(0)); }, ""},
      {R"({"PRE_PROCESS": [{"InputShape": [1, 2.0, 3]}]})",
       [](const Params& p) { EXPECT_EQ(p.InputShape_get(0), (std::vector<size_t>{1, 2, 3})); }, ""},
  };
  for (const Case& c : cases) {
    // Calling an empty std::function would throw, so a case without a reader is skipped.
    if (!c.read)
      continue;
    const Params params(c.text);
    SCOPED_TRACE(c.text);
    // Mismatching values are reported by the check inside the reader. This line adds only that
    // nothing is thrown.
    if (c.refusal.empty())
      EXPECT_NO_THROW(c.read(params));
    else
      QVTest::expectRaise([&] { c.read(params); }, QV::ErrorCode::IncorrectParameter,
                          "Incorrect JSON configuration: " + c.refusal);
  }
  // A set replaces a stored value out of range, since it equals nothing.
  Params params(R"({"POST_PROCESS": [{"OutputTopK": -1}]})");
  // The old value -1 cannot be read as a size_t, yet the setter does not raise as it does for a
  // string. An out-of-range number can therefore be repaired by a plain write.
  params.OutputTopK_set(3, 0);
  EXPECT_TRUE(params.dirtyGet());
  EXPECT_EQ(params.OutputTopK_get(0), 3u);
}

TEST(ModelParams, ATypeErrorNamesTheParameterAndItsSection) {
  // The bad device value sits in element 1, so the index in the message has to come from the call
  // and cannot be a fixed 0.
  const Params params(R"({"ConfigVersion": "13", "DEVICE": [{}, {"EagerBatchSize": "x"}]})");
  QVTest::expectRaise<json::type_error>([&] { params.EagerBatchSize_get(1); },
                                        "[json.exception.type_error.302] parameter 'EagerBatchSize' in section "
                                        "'DEVICE[ 1 ]': type must be number, but is string");
  // A top-level parameter has no section, so the message goes from the name straight to the kinds.
  QVTest::expectRaise<json::type_error>(
      [&] { params.ConfigVersion_get(0); },
      "[json.exception.type_error.302] parameter 'ConfigVersion': type must be number, but is string");
}
