// The post-processor base and its factory: settings before and after configure, the image size,
// the class each type makes (a Python file first), and the selection of input tensors by name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "postprocess_test_support.h"
#include "qv_model_parameters.h"
#include "qv_postprocess.h"
#include "qv_postprocess_client.h"
#include "qv_postprocess_classification.h"
#include "qv_postprocess_creators.h"
#include "qv_postprocess_dequantize.h"
#include "qv_postprocess_factory.h"
#include "qv_postprocess_selector.h"
#include "qv_test_errors.h"

using PostprocessTest::fileWrite;
using Params = QV::ModelParams<QV::ModelParamsWriteAccess, 0>;

namespace {

// Shows the shared settings that configure fills in.
class Probe : public QV::Postprocess {
 public:
  // The tests read what configure stores and never call forward, so it just returns null.
  nlohmann::json forward(std::vector<QV::BasicTensor>&) override { return nullptr; }
  using Postprocess::m_imageHeight;
  using Postprocess::m_imageWidth;
  using Postprocess::m_labels;
  using Postprocess::m_outputClassIDAdjustment;
  using Postprocess::m_outputConfThreshold;
  using Postprocess::m_outputNMSThreshold;
  using Postprocess::m_outputSoftmaxEn;
  using Postprocess::m_postProcessorInputs;
};

// Adds a forward to the selector base so that an object can be made; the tests then call
// inputSelect on it directly, without running any decoder.
class Selector : public QV::PostprocessBasicSelectorIf {
 public:
  nlohmann::json forward(std::vector<QV::BasicTensor>&) override { return nullptr; }
};

// Sends the model through JSON text into Params, as the factory takes parameters and not plain
// JSON. The Params object ends with this call, so whatever the returned post-processor needs
// later, such as its labels, must have been taken over by then.
std::unique_ptr<QV::Postprocess> create(const nlohmann::json& model) {
  Params params(model.dump());
  return QV::postprocessorCreate(params);
}

// Builds the smallest model that names a type: POST_PROCESS is an array with one object in it.
// Tests add further settings through ["POST_PROCESS"][0], so the array form must stay.
nlohmann::json modelOfType(const std::string& type) {
  return {{"ConfigVersion", 1}, {"POST_PROCESS", {{{"OutputPostprocessType", type}}}}};
}

}  // namespace

TEST(Postprocess, SettingsBeforeConfigure) {
  Probe probe;
  EXPECT_EQ(probe.m_imageWidth, 0);
  EXPECT_EQ(probe.m_imageHeight, 0);
  // Softmax and the confidence threshold start with values that differ from the defaults of
  // configure: true and 0.1 here, false and 0.3 after configuring from an empty model. The
  // difference shows that configure writes them even when the model has no such key.
  EXPECT_TRUE(probe.m_outputSoftmaxEn);
  EXPECT_EQ(probe.m_outputConfThreshold, 0.1);
  EXPECT_EQ(probe.m_outputNMSThreshold, 0.6);
  EXPECT_EQ(probe.m_outputClassIDAdjustment, 0);
  EXPECT_TRUE(probe.m_postProcessorInputs.empty());
  // The dictionary pointer is null until configure runs, so labelGet has to work without one.
  EXPECT_EQ(probe.m_labels, nullptr);
  // Without a dictionary a post-processor reports class indices.
  EXPECT_EQ(probe.labelGet(4), "4");
}

TEST(Postprocess, ConfigureDefaultsAndEntryZeroOnly) {
  Probe probe;
  probe.configure(Params("{}"));
  EXPECT_FALSE(probe.m_outputSoftmaxEn);
  EXPECT_EQ(probe.m_outputConfThreshold, 0.3);
  EXPECT_EQ(probe.m_outputNMSThreshold, 0.6);
  EXPECT_EQ(probe.m_outputClassIDAdjustment, 0);
  EXPECT_TRUE(probe.m_postProcessorInputs.empty());
  // This is an ASSERT because the next line dereferences the pointer. A configured post-processor
  // without LabelsPath holds an empty object, not a null pointer.
  ASSERT_NE(probe.m_labels, nullptr);
  EXPECT_EQ(*probe.m_labels, nlohmann::json::object());

  // The keys are class indices written as text. Index 1 is found and gives "dog"; index 2 has no
  // key, so labelGet falls back to the text "2".
  const std::string labels = fileWrite("configure.json", R"({"0": "cat", "1": "dog"})");
  Probe configured;
  // The second entry contradicts the first in its threshold, class adjustment and label file. If
  // any of its values were read, one of the checks below would see 0.9, 5 or other labels.
  configured.configure(Params(nlohmann::json{
      {"POST_PROCESS",
       {{{"OutputSoftmaxEn", true},
         {"OutputConfThreshold", 0.55},
         {"OutputNMSThreshold", 0.45},
         {"OutputClassIDAdjustment", 1},
         {"PostProcessorInputs", {3, 1, 2}},
         {"LabelsPath", labels}},
        {{"OutputConfThreshold", 0.9}, {"OutputClassIDAdjustment", 5}, {"LabelsPath", "none.json"}}}}}.dump()));
  EXPECT_TRUE(configured.m_outputSoftmaxEn);
  // The exact comparison of doubles holds because the JSON library writes enough digits for 0.55
  // to read back as the same double. A field of type float would fail here.
  EXPECT_EQ(configured.m_outputConfThreshold, 0.55);
  EXPECT_EQ(configured.m_outputNMSThreshold, 0.45);
  EXPECT_EQ(configured.m_outputClassIDAdjustment, 1);
  // The list 3, 1, 2 is unsorted on purpose: the order given in the model is kept, so a
  // post-processor can give a meaning to the position of an id.
  EXPECT_EQ(configured.m_postProcessorInputs, (std::vector<int32_t>{3, 1, 2}));
  // labelGet looks up the index as given. The class adjustment of 1 set above is not applied here,
  // or the result for 1 would be "cat".
  EXPECT_EQ(configured.labelGet(1), "dog");
  EXPECT_EQ(configured.labelGet(2), "2");
}

TEST(Postprocess, ImageSizeFromTheFirstImageInput) {
  // Height comes before width in the rows, as in the shapes {1, height, width, channels} that they
  // are taken from.
  struct Case {
    const char* what;
    nlohmann::json model;
    int32_t height;
    int32_t width;
  };
  // The first image entry gives the size. Its InputShape of {1, 480, 640, 3} means height 480 and
  // width 640, and InputH with InputW serve as well. An entry without InputType counts as an
  // image, as the 224 x 320 row shows, while a Tensor entry is passed over even with four
  // dimensions. An image entry without a size takes ModelInputH and ModelInputW. A missing section
  // and an empty one differ: the first acts as one image input, the second leaves the size at 0 x
  // 0.
  const Case cases[] = {
      {"tensor then image",
       {{"PRE_PROCESS", {{{"InputType", "Tensor"}, {"InputShape", {1, 2, 3, 4}}},
                         {{"InputType", "Image"}, {"InputShape", {1, 480, 640, 3}}}}}},
       480,
       640},
      {"first of two images",
       {{"PRE_PROCESS", {{{"InputH", 224}, {"InputW", 320}}, {{"InputType", "Image"}, {"InputShape", {1, 8, 8, 3}}}}}},
       224,
       320},
      {"model's own size through the fall-back",
       {{"PRE_PROCESS", {{{"InputType", "Image"}}}}, {"MODEL_PARAMETERS", {{{"ModelInputH", 96}, {"ModelInputW", 128}}}}},
       96,
       128},
      {"no pre-processing section counts as one image input",
       {{"MODEL_PARAMETERS", {{{"ModelInputH", 300}, {"ModelInputW", 400}}}}},
       300,
       400},
      {"audio only", {{"PRE_PROCESS", {{{"InputType", "Audio"}, {"InputShape", {1, 16000}}}}}}, 0, 0},
      {"empty pre-processing section", {{"PRE_PROCESS", nlohmann::json::array()}}, 0, 0},
  };
  for (const Case& c : cases) {
    // A new Probe for each row keeps a size found in one row from reaching the next, which matters
    // for the rows that expect 0.
    Probe probe;
    probe.configure(Params(c.model.dump()));
    EXPECT_EQ(probe.m_imageHeight, c.height) << c.what;
    EXPECT_EQ(probe.m_imageWidth, c.width) << c.what;
  }
}

TEST(PostprocessorCreate, PicksTheClassByType) {
  // type_info objects cannot be copied, so the rows hold references. They live as long as the
  // program, which keeps these references valid.
  const std::type_info& passThrough = typeid(QV::PassThroughPostprocess);
  struct Case {
    nlohmann::json model;
    const std::type_info& expected;
  };
  // The type must match exactly: lower case or a trailing space already leads to the pass-through
  // class, and so does a model without any POST_PROCESS section. An unknown type is no error. In
  // the last row two entries name different types, and entry 0 decides.
  const Case cases[] = {
      {modelOfType("Classification"), typeid(QV::ClassificationPostprocess)},
      {modelOfType("Dequantization"), typeid(QV::DequantizePostprocess)},
      {modelOfType("Null"), typeid(NullPostprocess)},
      {modelOfType("None"), passThrough},
      {modelOfType("classification"), passThrough},
      {modelOfType("detection"), passThrough},
      {modelOfType("Null "), passThrough},
      {modelOfType("SomethingElse"), passThrough},
      {nlohmann::json::object(), passThrough},
      {{{"POST_PROCESS", {{{"OutputPostprocessType", "Null"}}, {{"OutputPostprocessType", "Classification"}}}}},
       typeid(NullPostprocess)},
  };
  for (const Case& c : cases) {
    const auto postprocessor = create(c.model);
    ASSERT_NE(postprocessor, nullptr) << c.model;
    // typeid applied to a reference to a polymorphic object gives the class made at run time. The
    // ASSERT above makes sure that there is an object to refer to.
    const QV::Postprocess& created = *postprocessor;
    EXPECT_EQ(typeid(created), c.expected) << c.model << " gave " << typeid(created).name();
  }
}

TEST(PostprocessorCreate, FamiliesNotInThisBuildRaiseNotImplemented) {
  // Every type of the table has its class in this build; a row without one raises this.
  QVTest::expectRaise([] { QV::postprocessorUnavailableRaise("SegmentationYoloV8"); }, QV::ErrorCode::NotImplemented,
                      "Postprocessor type 'SegmentationYoloV8' is not available");
}

TEST(PostprocessorCreate, PythonFileWinsOverTheType) {
  nlohmann::json model = modelOfType("Detection");
  model["POST_PROCESS"][0]["PythonFile"] = "/nonexistent/decode.py";
  // The interpreter has to be set before create, because the worker starts while the
  // post-processor is being configured, inside that call. This is also why the missing file is
  // reported by create and not by a later forward.
  QV::pythonHostExecutableSet(QV_TEST_PYTHON);
  // The Python post-processor was chosen: its worker reports that the file is missing.
  QVTest::expectRaise([&] { create(model); }, QV::ErrorCode::OperationFailed,
                      "Python postprocessor: configure_worker exception: Traceback (most recent call last):\n"
                      "{frames}\nFileNotFoundError: [Errno 2] No such file or directory: '/nonexistent/decode.py'\n");
  // An empty file name is no Python post-processor.
  model["POST_PROCESS"][0]["PythonFile"] = "";
  // With the type changed to Null, the class that comes back tells the two paths apart: the type
  // decides again once the file name is empty.
  model["POST_PROCESS"][0]["OutputPostprocessType"] = "Null";
  EXPECT_EQ(typeid(*create(model)), typeid(NullPostprocess));
}

TEST(PostprocessorCreate, FamilyCreatorsAreReachedByTheirTypes) {
  // Every family is registered the same way, by a creator beside its class and a factory row:
  // the factory must hand each type to its own creator, whether that creator builds the class
  // or reports it missing. An unknown type reaches the pass-through creator.
  struct Case {
    const char* type;
    // A plain function pointer, so a row names its creator without running it. The call is made in
    // the loop, where an exception can be caught.
    std::unique_ptr<QV::Postprocess> (*creator)();
  };
  // Several types begin with the same text, such as Detection, DetectionYolo and DetectionYoloV8,
  // yet have creators of their own. A factory that matched by prefix would hand some of them to
  // the wrong one.
  const Case cases[] = {
      {"Classification", &QV::classificationPostprocessCreate},
      {"Dequantization", &QV::dequantizePostprocessCreate},
      {"Null", &QV::nullPostprocessCreate},
      {"SomethingElse", &QV::passThroughPostprocessCreate},
      {"DetectionYoloV8", &QV::detectionPostprocessYoloV8Create},
      {"DetectionDamoYolo", &QV::detectionPostprocessDamoYoloCreate},
      {"DetectionYoloV8OBB", &QV::detectionPostprocessYoloV8OBBCreate},
      {"DetectionYoloV10", &QV::detectionPostprocessYoloV10Create},
      {"Detection", &QV::detectionPostprocessCreate},
      {"DetectionYoloHailo", &QV::detectionPostprocessYoloHailoCreate},
      {"DetectionYolo", &QV::detectionPostprocessYoloCreate},
      {"DetectionYoloPlates", &QV::detectionPostprocessYoloPlatesCreate},
      {"DetectionYoloV8Plates", &QV::detectionPostprocessYoloV8PlatesCreate},
      {"PoseDetectionYoloV8", &QV::posePostprocessYoloV8Create},
      {"PoseDetection", &QV::poseDetectionPostprocessCreate},
      {"BodyPix", &QV::bodyPixPostprocessCreate},
      {"Segmentation", &QV::segmentationPostprocessCreate},
      {"HandDetection", &QV::handDetectionPostprocessCreate},
      {"FaceDetection", &QV::facePostprocessCreate},
      {"TFLiteDetection", &QV::tfliteDetectionPostprocessCreate},
      {"SegmentationYoloV8", &QV::segmentationPostprocessYoloV8Create},
  };
  for (const Case& c : cases) {
    // The creator is called directly first, and its outcome becomes the expectation for the
    // factory. If it raises, direct stays null and the message is kept; the test below on direct
    // then picks the branch.
    std::unique_ptr<QV::Postprocess> direct;
    std::string directError;
    try {
      direct = c.creator();
    } catch (const QVException& e) {
      directError = QVTest::errorMessageGet(e);
    }
    nlohmann::json model = modelOfType(c.type);
    model["POST_PROCESS"][0]["PostProcessorInputs"] = nlohmann::json::array();
    if (direct) {
      // The factory's object has been configured and the direct one has not, so the classes are
      // compared and not the settings.
      const auto created = create(model);
      EXPECT_EQ(typeid(*created), typeid(*direct)) << c.type;
    } else {
      QVTest::expectRaise([&] { create(model); }, QV::ErrorCode::NotImplemented, directError);
    }
  }
}

// Errors met while configuring must leave create as they are. Falling back to the pass-through
// class, as for an unknown type, would hide a broken model file.
TEST(PostprocessorCreate, ConfigurationErrorsPassOut) {
  nlohmann::json model = modelOfType("Classification");
  const std::string missing = QVTest::testRootGet() + "/postprocess/no-such-labels.json";
  model["POST_PROCESS"][0]["LabelsPath"] = missing;
  QVTest::expectRaise([&] { create(model); }, QV::ErrorCode::FileRead, "Error reading file " + missing);

  model = modelOfType("Null");
  model["POST_PROCESS"][0]["OutputConfThreshold"] = "high";
  // A value of the wrong JSON type raises the JSON library's own exception, not a QVException, so
  // this form of expectRaise takes the exception type and has no error code. The message names the
  // section and the entry index.
  QVTest::expectRaise<nlohmann::json::type_error>(
      [&] { create(model); },
      "[json.exception.type_error.302] parameter 'OutputConfThreshold' in section 'POST_PROCESS[ 0 ]': type must be "
      "number, but is string");

  model = modelOfType("Dequantization");
  // Without InputType the entry counts as an image, and an image shape needs four elements. The
  // audio row of the image size test passes with two, so the rule does not hold for every input
  // type.
  model["PRE_PROCESS"] = {{{"InputShape", {1, 224, 224}}}};
  QVTest::expectRaise([&] { create(model); }, QV::ErrorCode::IncorrectParameter,
                      "The input shape parameter InputShape for input #0 must have 4 elements, while it has 3");
}

TEST(PostprocessorCreate, SharesTheModelsDictionary) {
  nlohmann::json model = modelOfType("Classification");
  model["POST_PROCESS"][0]["LabelsPath"] = fileWrite("factory.json", R"({"0": "zero"})");
  // Both objects come from separate create calls whose Params are already gone when labelGet runs.
  // The dictionary must therefore stay alive through the post-processors themselves.
  const auto first = create(model);
  const auto second = create(model);
  EXPECT_EQ(first->labelGet(0), "zero");
  EXPECT_EQ(second->labelGet(0), "zero");
}

TEST(PostprocessBasicSelectorIf, KeepsTheKnownTensorsInInputOrder) {
  // The tensor's one value equals its id, so either of them shows which tensor ended up in a place
  // after the selection.
  auto named = [](const std::string& name, int32_t id) {
    return PostprocessTest::tensorMake<float>(QV::QV_FLT, {1}, {static_cast<float>(id)}, QV::QuantParams(), id, name);
  };
  Selector selector;
  std::vector<QV::BasicTensor> input;
  input.push_back(named("b", 1));
  input.push_back(named("x", 2));
  input.push_back(QV::BasicTensor());
  input.push_back(named("a", 3));
  // The names are listed as a, b while the tensors arrive as b, x, an empty one, a. The vector is
  // filtered in place: x and the empty tensor go, and b stays ahead of a because the order of the
  // input counts, not that of the list.
  selector.inputSelect({"a", "b"}, input);
  ASSERT_EQ(input.size(), 2u);
  EXPECT_EQ(input[0].name, "b");
  // Checking the value as well as the name shows that the data moved along with its tensor.
  EXPECT_EQ(input[0].dataGet<float>()[0], 1.0f);
  EXPECT_EQ(input[1].name, "a");
  EXPECT_EQ(input[1].id, 3);
}

TEST(PostprocessBasicSelectorIf, SkipsEmptyTensorsEvenUnderAKnownName) {
  Selector selector;
  // Two default-made tensors are both dropped, so the count check sees 0 against the one expected
  // name.
  std::vector<QV::BasicTensor> input(2);
  // Only an empty name could match an empty tensor.
  QVTest::expectRaise([&] { selector.inputSelect({""}, input); }, QV::ErrorCode::ExecutionFailed,
                      "Condition 'number of input tensors == number of expected tensors' is not met: "
                      "number of input tensors is 0, number of expected tensors is 1");
  // A tensor with a name but nothing else is not empty.
  std::vector<QV::BasicTensor> named(1);
  named[0].name = "";
  // The id of 5 sets this tensor apart from the default-made ones above, and that is enough for it
  // to be kept.
  named[0].id = 5;
  selector.inputSelect({""}, named);
  EXPECT_EQ(named.size(), 1u);
}

TEST(PostprocessBasicSelectorIf, MissingTensorRaisesTheCountCheck) {
  Selector selector;
  std::vector<QV::BasicTensor> input;
  input.push_back(PostprocessTest::tensorMake<float>(QV::QV_FLT, {1}, {0.0f}, QV::QuantParams(), 0, "a"));
  input.push_back(PostprocessTest::tensorMake<float>(QV::QV_FLT, {1}, {0.0f}, QV::QuantParams(), 1, "x"));
  // Two tensors come in and two names are expected, so a count taken before the filtering would
  // pass. Once x is dropped, one tensor is left, and the check raises with 1 against 2.
  QVTest::expectRaise([&] { selector.inputSelect({"a", "b"}, input); }, QV::ErrorCode::ExecutionFailed,
                      "Condition 'number of input tensors == number of expected tensors' is not met: "
                      "number of input tensors is 1, number of expected tensors is 2");
}
