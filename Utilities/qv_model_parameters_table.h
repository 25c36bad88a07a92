// The model parameters, declared once: every accessor, the overridable list of merging and
// defaults filling, and the Python properties of both modules are expanded from these rows.
//
// The includer defines
//   QV_MODEL_PARAM(key, section, type, defaultValue, mandatory, fallback, overridable, listed)
// and includes this file; the macro is undefined at the end. The columns:
//   key          the JSON member name; the accessors are key_defined, key_get, key_getOr, key_set
//   section      a ModelParamsSection enumerator: Top (the root object) or the section array
//   type         the value type of the accessors (one token; the map has an alias)
//   defaultValue what key_get returns when neither the key nor its fall-back is stored; kept for
//                mandatory rows too, since defaults filling writes it
//   mandatory    ModelParamsFlag::Mandatory or ::Optional
//   fallback     the key read at the same index when this one is not stored, or noFallback
//   overridable  ModelParamsFlag::Overridable (merged and filled) or ::Fixed
//   listed       ModelParamsFlag::Listed (named by the Python class's __dir__) or ::Unlisted
// The order of the rows is the declaration order and the order of the Python class.
//
// No include guard: the file is meant to be expanded more than once.

#ifndef QV_MODEL_PARAM
#error "define QV_MODEL_PARAM(key, section, type, defaultValue, mandatory, fallback, overridable, listed) first"
#endif

// clang-format off
//             key                      section          type                                       default                              mandatory  fallback             overridable  listed
QV_MODEL_PARAM(ConfigVersion,           Top,             int,                                       0,                                   Mandatory, noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(Checksum,                Top,             std::string,                               std::string(),                       Mandatory, noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(CloudURL,                Top,             std::string,                               std::string(),                       Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(CloudModelName,          Top,             std::string,                               std::string(),                       Mandatory, noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(CloudToken,              Top,             std::string,                               std::string(),                       Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(MeasureTime,             Top,             bool,                                      false,                               Optional,  noFallback,          Overridable, Listed)

QV_MODEL_PARAM(DeviceType,              Device,          std::string,                               "CPU",                               Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(RuntimeAgent,            Device,          std::string,                               "K7R",                               Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(SupportedDeviceTypes,    Device,          std::string,                               std::string(),                       Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(DeviceMask,              Device,          size_t,                                    ~size_t(0),                          Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(DeviceTimeout_ms,        Device,          double,                                    -1.0,                                Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(EagerBatchSize,          Device,          size_t,                                    8,                                   Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(FrameQueueDepth,         Device,          size_t,                                    8,                                   Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(ExtraDeviceParams,       Device,          nlohmann::json,                            nlohmann::json::object(),            Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(ThreadPackSize,          Device,          size_t,                                    2,                                   Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(SimulateAbort,           Device,          bool,                                      false,                               Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(SimulateFail,            Device,          int,                                       0,                                   Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(SimulateParams,          Device,          bool,                                      false,                               Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(SimulateTime_ms,         Device,          double,                                    0.0,                                 Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(SimulatePreprocessor,    Device,          bool,                                      false,                               Optional,  noFallback,          Overridable, Unlisted)

QV_MODEL_PARAM(InputN,                  PreProcess,      int,                                       0,                                   Optional,  ModelInputN,         Overridable, Listed)
QV_MODEL_PARAM(InputH,                  PreProcess,      int,                                       0,                                   Optional,  ModelInputH,         Overridable, Listed)
QV_MODEL_PARAM(InputW,                  PreProcess,      int,                                       0,                                   Optional,  ModelInputW,         Overridable, Listed)
QV_MODEL_PARAM(InputC,                  PreProcess,      int,                                       0,                                   Optional,  ModelInputC,         Overridable, Listed)
QV_MODEL_PARAM(InputShape,              PreProcess,      std::vector<size_t>,                       std::vector<size_t>(),               Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(InputQuantEn,            PreProcess,      bool,                                      false,                               Optional,  ModelQuantEn,        Fixed,       Listed)
QV_MODEL_PARAM(InputType,               PreProcess,      std::string,                               "Image",                             Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(InputFmt,                PreProcess,      std::string,                               "auto",                              Optional,  ModelFmt,            Fixed,       Unlisted)
QV_MODEL_PARAM(InputTensorLayout,       PreProcess,      std::string,                               "auto",                              Optional,  InputFmt,            Fixed,       Listed)
QV_MODEL_PARAM(InputImgFmt,             PreProcess,      std::string,                               "JPEG",                              Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(InputImgRawDataType,     PreProcess,      std::string,                               "QV_UINT8",                          Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(InputRawDataType,        PreProcess,      std::string,                               "QV_UINT8",                          Optional,  InputImgRawDataType, Overridable, Listed)
QV_MODEL_PARAM(InputImgRotation,        PreProcess,      int,                                       0,                                   Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(InputColorSpace,         PreProcess,      std::string,                               "RGB",                               Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(InputResizeMethod,       PreProcess,      std::string,                               "bilinear",                          Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(InputPadMethod,          PreProcess,      std::string,                               "letterbox",                         Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(InputCropPercentage,     PreProcess,      double,                                    1.0,                                 Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(ImageBackend,            PreProcess,      std::string,                               "auto",                              Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(InputImgNormEn,          PreProcess,      bool,                                      false,                               Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(InputImgNormCoeff,       PreProcess,      double,                                    1.0 / 255,                           Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(InputImgMean,            PreProcess,      std::vector<float>,                        std::vector<float>(),                Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(InputImgStd,             PreProcess,      std::vector<float>,                        std::vector<float>(),                Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(InputImgQuantOffset,     PreProcess,      float,                                     0.0f,                                Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(InputImgQuantScale,      PreProcess,      float,                                     1.0f,                                Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(InputImgSliceType,       PreProcess,      std::string,                               "None",                              Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(InputQuantOffset,        PreProcess,      float,                                     0.0f,                                Optional,  InputImgQuantOffset, Fixed,       Listed)
QV_MODEL_PARAM(InputQuantScale,         PreProcess,      float,                                     1.0f,                                Optional,  InputImgQuantScale,  Fixed,       Listed)
QV_MODEL_PARAM(InputFrameSize,          PreProcess,      int,                                       400,                                 Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(InputFrameHopStepSize,   PreProcess,      int,                                       160,                                 Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(InputSamplingRate,       PreProcess,      double,                                    16000.0,                             Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(InputWaveformSize,       PreProcess,      int,                                       15600,                               Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(InputMelFrequencyRange,  PreProcess,      std::vector<double>,                       std::vector<double>(),               Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(InputNormEn,             PreProcess,      bool,                                      false,                               Optional,  InputImgNormEn,      Fixed,       Listed)
QV_MODEL_PARAM(InputNormCoeff,          PreProcess,      double,                                    1.0 / 255,                           Optional,  InputImgNormCoeff,   Fixed,       Listed)
QV_MODEL_PARAM(InputNormMean,           PreProcess,      std::vector<float>,                        std::vector<float>(),                Optional,  InputImgMean,        Fixed,       Listed)
QV_MODEL_PARAM(InputNormStd,            PreProcess,      std::vector<float>,                        std::vector<float>(),                Optional,  InputImgStd,         Fixed,       Listed)
QV_MODEL_PARAM(InputScaleEn,            PreProcess,      bool,                                      false,                               Optional,  InputNormEn,         Fixed,       Listed)
QV_MODEL_PARAM(InputScaleCoeff,         PreProcess,      double,                                    1.0 / 255,                           Optional,  InputNormCoeff,      Fixed,       Listed)

QV_MODEL_PARAM(ModelPath,               ModelParameters, std::string,                               std::string(),                       Mandatory, noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(ModelInputN,             ModelParameters, int,                                       0,                                   Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(ModelInputH,             ModelParameters, int,                                       0,                                   Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(ModelInputW,             ModelParameters, int,                                       0,                                   Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(ModelInputC,             ModelParameters, int,                                       0,                                   Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(ModelQuantEn,            ModelParameters, bool,                                      false,                               Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(ModelFmt,                ModelParameters, std::string,                               "auto",                              Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(ModelSchedulerThreshold, ModelParameters, double,                                    0.0,                                 Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(CalibrationFilePath,     ModelParameters, std::string,                               std::string(),                       Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(UseFloat16,              ModelParameters, bool,                                      false,                               Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(CompilerOptions,         ModelParameters, nlohmann::json,                            nlohmann::json::object(),            Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(LLMContextSize,          ModelParameters, int,                                       4096,                                Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(LLMMaxNewTokens,         ModelParameters, int,                                       100,                                 Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(LLMTemperature,          ModelParameters, float,                                     0.8f,                                Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(LLMTopK,                 ModelParameters, int,                                       40,                                  Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(LLMTopP,                 ModelParameters, float,                                     0.95f,                               Optional,  noFallback,          Overridable, Unlisted)
QV_MODEL_PARAM(LLMMinP,                 ModelParameters, float,                                     0.05f,                               Optional,  noFallback,          Overridable, Unlisted)

QV_MODEL_PARAM(OutputPostprocessType,   PostProcess,     std::string,                               "None",                              Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(InferenceResultsType,    PostProcess,     std::string,                               std::string(),                       Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(OutputConfThreshold,     PostProcess,     double,                                    0.3,                                 Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(OutputNMSThreshold,      PostProcess,     double,                                    0.6,                                 Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(OutputTopK,              PostProcess,     size_t,                                    0,                                   Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(MaxDetections,           PostProcess,     int,                                       100,                                 Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(MaxDetectionsPerClass,   PostProcess,     int,                                       100,                                 Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(MaxClassesPerDetection,  PostProcess,     int,                                       1,                                   Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(UseRegularNMS,           PostProcess,     bool,                                      true,                                Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(SigmoidOnCLS,            PostProcess,     bool,                                      false,                               Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(PythonFile,              PostProcess,     std::string,                               std::string(),                       Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(PostProcessorInputs,     PostProcess,     std::vector<int>,                          std::vector<int>(),                  Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(OutputNumClasses,        PostProcess,     int,                                       20,                                  Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(OutputNumLandmarks,      PostProcess,     size_t,                                    17,                                  Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(OutputSoftmaxEn,         PostProcess,     bool,                                      false,                               Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(OutputClassIDAdjustment, PostProcess,     int,                                       0,                                   Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(OutputYoloAnchors,       PostProcess,     std::vector<std::vector<std::vector<int>>>, std::vector<std::vector<std::vector<int>>>(), Optional, noFallback, Fixed, Listed)
QV_MODEL_PARAM(OutputYoloStrides,       PostProcess,     std::vector<int>,                          (std::vector<int>{8, 16, 32}),       Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(OutputYoloRegMax,        PostProcess,     int,                                       16,                                  Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(OutputYoloBoxScales,     PostProcess,     std::vector<float>,                        std::vector<float>(),                Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(OutputShapePerLandmark,  PostProcess,     int,                                       3,                                   Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(OutputTensorLayout,      PostProcess,     std::string,                               "NHWC",                              Optional,  noFallback,          Fixed,       Listed)
QV_MODEL_PARAM(YScale,                  PostProcess,     double,                                    1.0,                                 Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(XScale,                  PostProcess,     double,                                    1.0,                                 Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(HScale,                  PostProcess,     double,                                    1.0,                                 Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(WScale,                  PostProcess,     double,                                    1.0,                                 Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(NMSRadius,               PostProcess,     double,                                    10.0,                                Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(Stride,                  PostProcess,     int,                                       16,                                  Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(PoseThreshold,           PostProcess,     double,                                    0.8,                                 Optional,  noFallback,          Overridable, Listed)
QV_MODEL_PARAM(LabelsPath,              PostProcess,     std::string,                               std::string(),                       Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(LandmarkLabels,          PostProcess,     std::vector<std::string>,                  std::vector<std::string>(),          Optional,  noFallback,          Fixed,       Unlisted)
QV_MODEL_PARAM(Connections,             PostProcess,     ::QV::ModelParamsIntListMap,               ::QV::ModelParamsIntListMap(),           Optional,  noFallback,          Fixed,       Unlisted)
// clang-format on

#undef QV_MODEL_PARAM
